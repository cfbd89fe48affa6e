# Entry points for people and CI. `make run` and `make test` each work on a fresh machine.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps run test build-test build-release bench clean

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

# Builds with AddressSanitizer + UBSan and runs the whole suite.
test: build-test
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
