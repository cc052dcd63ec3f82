# Front door for people and CI. Everything real lives in CMake presets.
JOBS ?= $(shell nproc)

.PHONY: run build test asan tsan clang deb image clean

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

# The Debian package, built the Debian way (debian/rules) from a copy of
# this tree in build/deb/src, so that dpkg-buildpackage's output lands in
# build/deb/ and the tree itself stays clean. Needs the build dependencies:
#   sudo apt-get build-dep ./
deb:
	rm -rf build/deb
	mkdir -p build/deb/src
	tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' . | tar -x -C build/deb/src
	cd build/deb/src && dpkg-buildpackage -us -uc -b -j$(JOBS)
	@ls -1 build/deb/*.deb

# The OCI image, built from nothing: the static preset's binary and the
# licence, written as an OCI layout (build/image/oci) and as an archive of
# it for podman load -i (build/image/connserver-VERSION.oci.tar). Needs
# python3; no container engine.
image:
	JOBS=$(JOBS) bash image/build.sh build/image

clean:
	rm -rf build
