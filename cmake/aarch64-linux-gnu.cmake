# Cross-builds for 64-bit Arm Linux with Debian's cross toolchain
# (crossbuild-essential-arm64: aarch64-linux-gnu-g++, and the C and C++
# libraries for the target, static ones included, under
# /usr/aarch64-linux-gnu). The static-arm64 preset uses it for the arm64
# image; what runs the result here is qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries from the target's tree only; programs (the build's
# own tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
