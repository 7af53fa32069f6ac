# The two commands a newcomer needs:
#   make demo   start the agent against a simulated miner farm on loopback addresses
#   make test   build and run every test, normally and under Address/UB sanitizers, the
#               unit tests that load no gRPC under ThreadSanitizer, and every fuzz target
#               for a short while
JOBS ?= 2
# Tests mostly wait (on sockets, timers and the agents they start), so twice as many run at
# once as there are build jobs.
TEST_JOBS ?= 4
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
WIN_BUILD ?= build-windows
# Time each fuzz target runs in `make test-fuzz`; longer runs by hand: make test-fuzz FUZZ_SECONDS=600
FUZZ_SECONDS ?= 30
# Each build folder is configured from its preset in CMakePresets.json (dev, asan, tsan, fuzz),
# the one place that says how. Builds made here treat compiler warnings as errors, as CI does.
# Their debug information is line tables only (-g1): enough for stack traces and sanitizer
# reports, and much quicker to build; configure a folder of your own for a full debugger view.
WERROR ?= ON
CMAKE_FLAGS ?=
configure = cmake -S . --preset $(1) -B $(2) -DAGENT_WERROR=$(WERROR) $(CMAKE_FLAGS)

.PHONY: deps build test test-fast test-web test-asan test-tsan test-fuzz test-windows demo clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	$(call configure,dev,$(BUILD))

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS)

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j$(TEST_JOBS)

$(ASAN_BUILD)/build.ninja: | deps
	$(call configure,asan,$(ASAN_BUILD))

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j$(TEST_JOBS)

# The fuzz targets (fuzz/) with clang and libFuzzer; only they and the libraries they need are
# built.
$(FUZZ_BUILD)/build.ninja: | deps
	$(call configure,fuzz,$(FUZZ_BUILD))

test-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_all
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run $(FUZZ_BUILD)

# ThreadSanitizer over the tests whose executables load no gRPC: its prebuilt libraries are not
# instrumented, so TSan cannot see how they hand data between threads. The whole-process tests
# are left out for the same reason: the agent they start runs gRPC from its first second.
TSAN_TESTS := core_test net_test
$(TSAN_BUILD)/build.ninja: | deps
	$(call configure,tsan,$(TSAN_BUILD))

test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_TESTS)
	set -e; for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_BUILD)/tests/unit/$$t; \
	done

# The browser application (web/): type-checked and rebuilt, the committed web/dist compared with
# that build, then driven in Chromium against the agent, a simulated farm and the mock service.
# Needs Node.js and npm; building the agent and `make demo` use the committed web/dist only.
test-web: build
	web/check-dist
	web/run-browser-tests $(BUILD)

# The parts with a Windows side (platform layer, core without OpenSSL, log, address ranges, web
# server) cross-compiled with MinGW-w64, and their tests run under Wine.
test-windows: deps
	tests/windows/run $(WIN_BUILD)

test: test-fast test-web test-asan test-tsan test-fuzz test-windows

# The demo needs the agent and the two tools only; the tests are built by `make test`.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS) --target talvane-agent minersim mockcloud
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(WIN_BUILD)
