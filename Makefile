# Front door for people and CI. Everything real lives in CMake presets.
JOBS ?= $(shell nproc)

.PHONY: run build test asan tsan clang clean

build:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/bin/connserver

test: build
	ctest --preset release -j $(JOBS)

asan:
	cmake --preset asan-ubsan
	cmake --build --preset asan-ubsan -j $(JOBS)
	ctest --preset asan-ubsan -j $(JOBS)

tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

clang:
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(JOBS)

clean:
	rm -rf build
