# Entry points for people and CI. `make run` and `make test` each work on a fresh machine.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps run test test-tsan build-test build-tsan build-release bench clean

deps:
	bash scripts/install-deps.sh

build-release: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# Builds everything and serves the bundled configuration (config.json) in the foreground.
run: build-release
	./build/release/bin/vyrservice run --config=config.json

build-test: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Sanitize
	cmake --build build/test -j $(JOBS)

# Builds with AddressSanitizer + UBSan and runs the whole suite, then the threaded suites under
# ThreadSanitizer (test-tsan).
test: build-test
	ctest --test-dir build/test --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-tsan

# ThreadSanitizer over the suites that run many threads and load no OCCT: the kernel and the
# import plugin are not built, so the few cases that need them skip.
TSAN_ONLY := src/common;src/model;src/cache;src/cache/builder;src/cluster;src/plugins;src/service;src/net;src/api/rest;src/api/rpc;src/app;tests/common;tests/cache;tests/cache_builder;tests/service;tests/net;tests/api_rpc;tests/ops

build-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Tsan "-DVYR_ONLY=$(TSAN_ONLY)"
	cmake --build build/tsan -j $(JOBS)

# Suppressions cover third-party libraries only (tests/tsan.supp says which and why); the options
# reach the processes the tests start as well.
TSAN_RUN_OPTIONS := halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp

test-tsan: build-tsan
	TSAN_OPTIONS="$(TSAN_RUN_OPTIONS) $(TSAN_OPTIONS)" ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
