# The two commands a newcomer needs:
#   make demo   start the agent against a simulated miner farm on loopback addresses
#   make test   build and run every test, normally and under Address/UB sanitizers
JOBS ?= 2
BUILD ?= build
ASAN_BUILD ?= build-asan
# Development builds never open a browser window and support the demo farm's build name.
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_NO_BROWSER=1 -DAGENT_SUPPORTED_PARTNERS=zelmar

.PHONY: deps build test test-fast test-asan demo clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS)

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j$(JOBS)

test: test-fast test-asan

# The demo needs the agent and the two tools only; the tests are built by `make test`.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS) --target talvane-agent minersim mockcloud
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
