# Entry points named in the README. Everything else is CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build test unit asan run bench-micro bench-load clean

setup:
	bash scripts/setup

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Sets up the machine, builds what the tests run, and runs every test (unit,
# integration, e2e).
test: setup configure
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

# Installs what is needed, builds, and runs the server on its embedded defaults.
run: setup
	$(MAKE) build
	bash scripts/run $(BUILD)

bench-micro: build
	$(BUILD)/bench/tw_bench_micro

bench-load: build
	bash bench/load/run $(BUILD)

clean:
	rm -rf $(BUILD) build-asan
