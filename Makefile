# Entry points named in the README. Everything else is CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# What `make run` hands the server: loopback only, since the UI and the
# cache-delete API ask for no login.
RUN_ARGS ?= -listen 127.0.0.1:8080

.PHONY: setup setup-run configure build test unit asan run bench-micro bench-load clean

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
test: setup configure
	@grep -q '^TW_BUILD_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DTW_BUILD_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS) --target tw_tests
	bash scripts/test $(BUILD)

# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer; CI
# runs it after the test target. Only the unit test programs (and what they
# run) are built, unoptimised with line tables (cmake/targets.cmake). Any
# report fails its test.
asan: setup
	$(MAKE) configure BUILD=build-asan CMAKE_FLAGS="-DTW_SANITIZE=address,undefined -DTW_BUILD_BENCH=OFF"
	cmake --build build-asan -j $(JOBS) --target tw_unit_tests
	UBSAN_OPTIONS=print_stacktrace=1 bash scripts/test build-asan -L unit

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
