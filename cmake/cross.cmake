# Cross-compiles with Debian's cross toolchain for a target (the
# crossbuild-essential-<arch> package) against a root of that architecture,
# which supplies BCC, GoogleTest and their pkg-config files (support/vm/make-root
# PLATFORM makes such a root):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake \
#         -DPROCWATCH_TARGET=TUPLE -DPROCWATCH_SYSROOT=ROOT ...
# PROCWATCH_TARGET is the target's multiarch tuple, one of platforms.txt.
# Both may come from the environment instead.
foreach(var PROCWATCH_TARGET PROCWATCH_SYSROOT)
  if(NOT ${var})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/platforms.cmake)
procwatch_platform_where(tuple "${PROCWATCH_TARGET}" procwatch_target)
if(NOT procwatch_target)
  message(FATAL_ERROR "PROCWATCH_TARGET='${PROCWATCH_TARGET}' is the tuple \
of no platform in platforms.txt")
endif()
# The tuple's machine, as GNU names it.
string(REGEX REPLACE "-.*" "" procwatch_cpu "${PROCWATCH_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${procwatch_cpu})
set(CMAKE_LIBRARY_ARCHITECTURE ${PROCWATCH_TARGET})
set(CMAKE_C_COMPILER ${PROCWATCH_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${PROCWATCH_TARGET}-g++)

if(NOT PROCWATCH_SYSROOT OR NOT IS_DIRECTORY "${PROCWATCH_SYSROOT}/usr/lib/${PROCWATCH_TARGET}")
  message(FATAL_ERROR "PROCWATCH_SYSROOT='${PROCWATCH_SYSROOT}' is not a \
${PROCWATCH_TARGET} root: make one with support/vm/make-root")
endif()
set(PROCWATCH_TARGET "${PROCWATCH_TARGET}" CACHE STRING "The target's multiarch tuple")
set(PROCWATCH_SYSROOT "${PROCWATCH_SYSROOT}" CACHE PATH "The root built against")
# try_compile projects read this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PROCWATCH_TARGET PROCWATCH_SYSROOT)
set(CMAKE_SYSROOT "${PROCWATCH_SYSROOT}")

# Libraries, headers and CMake packages from the root; tools from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The root's .pc files, with their paths inside it, and never the host's.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/${PROCWATCH_TARGET}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Listing the tests runs the binaries, which this host cannot: ctest lists
# them when it runs them, on a machine of the target's architecture.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST CACHE STRING
    "When gtest_discover_tests lists the tests")
