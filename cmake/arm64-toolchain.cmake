# Cross build of server-linux for 64-bit ARM (aarch64) with clang, as the release build, against
# the arm64 C and C++ libraries of Debian's cross toolchain (crossbuild-essential-arm64, under
# /usr/aarch64-linux-gnu). Its programs run here under qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ARM64_TRIPLE aarch64-linux-gnu)
set(ARM64_PREFIX /usr/${ARM64_TRIPLE})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${ARM64_TRIPLE})

set(CMAKE_FIND_ROOT_PATH ${ARM64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest, gtest_discover_tests and the tests that start server-linux run every arm64 program
# through qemu (no binfmt needed), by the cross toolchain's loader and with its libraries, those
# the program was linked with. Not by qemu -L alone: that loader would read the machine's
# ld.so.cache, which lists the arm64 libc of a multiarch install (libc6:arm64) where there is one,
# and a loader and libc of two builds hang the program.
find_program(QEMU_AARCH64 qemu-aarch64-static)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64} ${ARM64_PREFIX}/lib/ld-linux-aarch64.so.1
    --library-path ${ARM64_PREFIX}/lib)
endif()
