# Cross-compiles for arm64 with Debian's aarch64-linux-gnu toolchain
# (crossbuild-essential-arm64) against an arm64 root, which supplies BCC,
# GoogleTest and their pkg-config files (support/vm/make-root bookworm-arm64
# makes one):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DPROCWATCH_SYSROOT=ROOT ...
# PROCWATCH_SYSROOT may come from the environment instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT PROCWATCH_SYSROOT)
  set(PROCWATCH_SYSROOT "$ENV{PROCWATCH_SYSROOT}")
endif()
if(NOT PROCWATCH_SYSROOT OR NOT IS_DIRECTORY "${PROCWATCH_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "PROCWATCH_SYSROOT='${PROCWATCH_SYSROOT}' is not an arm64 root: \
make one with support/vm/make-root bookworm-arm64")
endif()
set(PROCWATCH_SYSROOT "${PROCWATCH_SYSROOT}" CACHE PATH "The arm64 root built against")
# try_compile projects read this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PROCWATCH_SYSROOT)
set(CMAKE_SYSROOT "${PROCWATCH_SYSROOT}")

# Libraries, headers and CMake packages from the root; tools from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The root's .pc files, with their paths inside it, and never the host's.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Listing the tests runs the binaries, which this host cannot: ctest lists
# them when it runs them, on an arm64 machine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST CACHE STRING
    "When gtest_discover_tests lists the tests")
