# Entry points named in the README. Everything else is CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# What `make run` hands the server: loopback only, since the UI and the
# cache-delete API ask for no login.
RUN_ARGS ?= -listen 127.0.0.1:8080

.PHONY: setup setup-run configure build test test-build asan asan-build run bench-micro bench-load clean

# Everything building, testing and benchmarking need.
setup:
	bash scripts/setup test

# Only what building and running the server need.
setup-run:
	bash scripts/setup run

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Sets up the machine, builds what the tests run, and runs every test (unit,
# integration, e2e).
test: test-build
	bash scripts/test $(BUILD)

# What the test target builds, without running anything.
test-build: setup configure
	@grep -q '^TW_BUILD_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DTW_BUILD_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS) --target tw_tests

# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer; CI
# runs it after the test target. Only the unit test programs (and what they
# run) are built: the libraries and fixtures instrumented, at -O1 with line
# tables, the tests' own code as the test target compiles it, so a compiler
# cache that target filled serves it (cmake/targets.cmake). Any report fails
# its test. UndefinedBehaviorSanitizer's checks are those that cost little
# to compile: the null, alignment and vptr checks on every member access made
# the optimised compile half as slow again, and a null access is a crash the
# address checks report anyway.
ASAN_CHECKS ?= address,signed-integer-overflow,shift,integer-divide-by-zero,bounds,vla-bound,unreachable,return,bool,enum,float-cast-overflow,builtin,pointer-overflow,nonnull-attribute,returns-nonnull-attribute
asan: setup
	$(MAKE) asan-build
	UBSAN_OPTIONS=print_stacktrace=1 bash scripts/test build-asan -L unit

# What the asan target builds. It does not set up the machine, so CI can run
# it beside the tests of the test target, which has.
asan-build:
	$(MAKE) configure BUILD=build-asan CMAKE_FLAGS="-DTW_SANITIZE=$(ASAN_CHECKS) -DTW_BUILD_BENCH=OFF"
	cmake --build build-asan -j $(JOBS) --target tw_unit_tests

# Installs what building and running need, builds the server alone (a build
# folder made here has no tests until `make test` adds them), and runs it on
# its embedded defaults.
run: setup-run
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target proxy
	bash scripts/run $(BUILD) $(RUN_ARGS)

bench-micro: build
	$(BUILD)/bench/tw_bench_micro

bench-load: build
	bash bench/load/run $(BUILD)

clean:
	rm -rf $(BUILD) build-asan
