# Front door for people and CI. Everything real lives in CMake presets.
# On a machine without the tools, tools/dev installs them first.
JOBS ?= $(shell nproc)
# Warnings are errors only where asked (CI exports CONNSERVER_WERROR=ON;
# make test CONNSERVER_WERROR=ON does the same): a build with a compiler
# we have not tried warns and goes on. Given on every configure, so that a
# build directory follows the current choice.
CONNSERVER_WERROR ?= OFF
CONFIGURE = -DCONNSERVER_WERROR=$(CONNSERVER_WERROR)

.PHONY: run server build test asan tsan clang deb image clean

# The server alone. It needs no GoogleTest: the tests are configured only
# where it is installed (CONNSERVER_TESTS=AUTO), and not built here.
server:
	cmake --preset release -DCONNSERVER_TESTS=AUTO $(CONFIGURE)
	cmake --build --preset release -j $(JOBS) --target connserver

# Ctrl-C reaches make as well as the server: the server shuts down with
# status 0, and make then ends by the signal itself (status 130). tools/dev
# run, which becomes the server, gives the server's status.
run: server
	./build/release/bin/connserver

build:
	cmake --preset release -DCONNSERVER_TESTS=ON $(CONFIGURE)
	cmake --build --preset release -j $(JOBS)

# ctest for a preset, then why each skipped test was skipped (ctest's own
# summary only names them); the status is ctest's.
define ctest
	@echo "ctest --preset $(1) -j $(JOBS)"; status=0; ctest --preset $(1) -j $(JOBS) || status=$$?; \
	sh tools/why-skipped build/$(1); exit $$status
endef

test: build
	$(call ctest,release)

asan:
	cmake --preset asan-ubsan $(CONFIGURE)
	cmake --build --preset asan-ubsan -j $(JOBS)
	$(call ctest,asan-ubsan)

tsan:
	cmake --preset tsan $(CONFIGURE)
	cmake --build --preset tsan -j $(JOBS)
	$(call ctest,tsan)

clang:
	cmake --preset clang $(CONFIGURE)
	cmake --build --preset clang -j $(JOBS)
	$(call ctest,clang)

# The Debian package, built the Debian way (debian/rules) from a copy of
# this tree in build/deb/src, so that dpkg-buildpackage's output lands in
# build/deb/ and the tree itself stays clean. Needs the build dependencies,
# installed as root (sudo is one way; -y, or apt-get asks):
#   apt-get update && apt-get build-dep -y ./
deb:
	rm -rf build/deb
	mkdir -p build/deb/src
	tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' . | tar -x -C build/deb/src
	cd build/deb/src && dpkg-buildpackage -us -uc -b -j$(JOBS)
	@ls -1 build/deb/*.deb

# The OCI image index, built from nothing: linux/amd64 (the static preset's
# binary) and linux/arm64 (the static-arm64 preset's, cross-built; the
# cross toolchain is installed first where it is missing), each with the
# licence and a bill of materials, written as an OCI layout
# (build/image/oci) and as an archive of it for podman load -i or skopeo
# copy --all (build/image/connserver-VERSION.oci.tar). No container engine:
# image/build.sh first checks for make, CMake, g++, python3, the cross
# toolchain and, in a git checkout, git, and installs what is missing
# through apt. Outside a git checkout (a source tarball) give the date:
#   make image SOURCE_DATE_EPOCH=SECONDS
image:
	JOBS=$(JOBS) bash image/build.sh build/image

clean:
	rm -rf build
