# Installation layout and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

# The files are run and loaded as root, so nobody else may write to their
# directories; cmake still applies the umask to these.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(PROCWATCH_SYSTEMD_UNITDIR "" CACHE STRING
    "Where procwatch.service goes; empty: systemd's systemdsystemunitdir (else \
/lib/systemd/system) under the /usr prefix, <prefix>/lib/systemd/system under \
any other")
# systemd's own answer for its prefix, /usr: /lib/systemd/system on Debian 12,
# /usr/lib/systemd/system on Debian 13, whose lintian rejects the /lib alias.
# Empty where systemd's pkg-config file is absent.
pkg_get_variable(PROCWATCH_SYSTEMD_PC_UNITDIR systemd systemdsystemunitdir)
# A cross build's pkg-config puts the sysroot before the target's path.
# (A path, not a pattern: a root's name may hold a "+".)
if(CMAKE_SYSROOT)
  string(FIND "${PROCWATCH_SYSTEMD_PC_UNITDIR}" "${CMAKE_SYSROOT}/" procwatch_at)
  if(procwatch_at EQUAL 0)
    string(LENGTH "${CMAKE_SYSROOT}" procwatch_sysroot_length)
    string(SUBSTRING "${PROCWATCH_SYSTEMD_PC_UNITDIR}" ${procwatch_sysroot_length}
           -1 PROCWATCH_SYSTEMD_PC_UNITDIR)
  endif()
endif()
if(NOT PROCWATCH_SYSTEMD_PC_UNITDIR AND NOT PROCWATCH_SYSTEMD_UNITDIR)
  message(STATUS "systemd's pkg-config file not found: the unit goes to \
/lib/systemd/system under /usr; on Debian 13 install systemd-dev")
endif()

# Every install ends with cmake writing the list of installed files into the
# build tree, and a `sudo cmake --install` leaves that list root's. The old
# one is unlinked first (the build directory is the builder's), so that the
# builder's later installs and cpack can write theirs.
install(CODE "
  if(CMAKE_INSTALL_COMPONENT)
    file(REMOVE \"${CMAKE_BINARY_DIR}/install_manifest_\${CMAKE_INSTALL_COMPONENT}.txt\")
  else()
    file(REMOVE [[${CMAKE_BINARY_DIR}/install_manifest.txt]])
  endif()
")

install(TARGETS procwatch RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES core.ebpf.c DESTINATION ${CMAKE_INSTALL_DATADIR}/procwatch)
# Where Debian looks for a package's copyright and changelog.
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit and the man page name installed paths, so they are filled in at
# install time: cpack installs under its own prefix (/usr), and
# `cmake --install --prefix` can change it after configuring. They are made
# in a fresh directory per install, not in the build tree, where a
# `sudo cmake --install` would leave them root's.
install(CODE "
  set(procwatch_source_dir [[${CMAKE_CURRENT_SOURCE_DIR}]])
  set(procwatch_sbindir [[${CMAKE_INSTALL_SBINDIR}]])
  set(procwatch_datadir [[${CMAKE_INSTALL_DATADIR}]])
  set(procwatch_mandir [[${CMAKE_INSTALL_MANDIR}]])
  set(procwatch_docdir [[${CMAKE_INSTALL_DOCDIR}]])
  set(procwatch_unitdir [[${PROCWATCH_SYSTEMD_UNITDIR}]])
  set(procwatch_pc_unitdir [[${PROCWATCH_SYSTEMD_PC_UNITDIR}]])
")
install(CODE [[
  string(REGEX REPLACE "(.)/+$" "\\1" procwatch_prefix "${CMAKE_INSTALL_PREFIX}")
  foreach(dir sbindir datadir mandir docdir unitdir)
    if(procwatch_${dir} AND NOT IS_ABSOLUTE "${procwatch_${dir}}")
      set(procwatch_${dir} "${procwatch_prefix}/${procwatch_${dir}}")
    endif()
  endforeach()
  if(NOT procwatch_unitdir)
    # Without systemd's pkg-config file, the /usr prefix gets Debian 12's
    # path: its dpkg does not know that /lib and /usr/lib are one directory
    # on merged-/usr systems, so packages keep their files on the
    # historical paths.
    if(procwatch_prefix STREQUAL "/usr" AND procwatch_pc_unitdir)
      set(procwatch_unitdir "${procwatch_pc_unitdir}")
    elseif(procwatch_prefix STREQUAL "/usr")
      set(procwatch_unitdir "/lib/systemd/system")
    else()
      set(procwatch_unitdir "${procwatch_prefix}/lib/systemd/system")
    endif()
  endif()

  execute_process(COMMAND mktemp -d -t procwatch-install.XXXXXX
                  OUTPUT_VARIABLE procwatch_generated_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE mktemp_status)
  if(NOT mktemp_status EQUAL 0)
    message(FATAL_ERROR "making a temporary directory failed (${mktemp_status}); check TMPDIR")
  endif()

  set(PROCWATCH_SBINDIR "${procwatch_sbindir}")
  set(PROCWATCH_DATADIR "${procwatch_datadir}/procwatch")
  configure_file("${procwatch_source_dir}/packaging/procwatch.service.in"
                 "${procwatch_generated_dir}/procwatch.service" @ONLY)

  # The page names the Debian paths; other prefixes get theirs.
  file(READ "${procwatch_source_dir}/packaging/procwatch.8" page)
  string(REPLACE "/usr/share/procwatch" "${PROCWATCH_DATADIR}" page "${page}")
  string(REPLACE "/lib/systemd/system/procwatch.service"
                 "${procwatch_unitdir}/procwatch.service" page "${page}")
  file(WRITE "${procwatch_generated_dir}/procwatch.8" "${page}")
  # -n: no name or time stamp inside, so the package is reproducible.
  execute_process(
    COMMAND gzip -9nc "${procwatch_generated_dir}/procwatch.8"
    OUTPUT_FILE "${procwatch_generated_dir}/procwatch.8.gz"
    RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    file(REMOVE_RECURSE "${procwatch_generated_dir}")
    message(FATAL_ERROR "compressing the man page failed (${gzip_status}); install gzip")
  endif()

  execute_process(
    COMMAND gzip -9nc "${procwatch_source_dir}/packaging/changelog"
    OUTPUT_FILE "${procwatch_generated_dir}/changelog.gz"
    RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    file(REMOVE_RECURSE "${procwatch_generated_dir}")
    message(FATAL_ERROR "compressing the changelog failed (${gzip_status}); install gzip")
  endif()

  file(INSTALL "${procwatch_generated_dir}/procwatch.service"
       DESTINATION "${procwatch_unitdir}")
  file(INSTALL "${procwatch_generated_dir}/procwatch.8.gz"
       DESTINATION "${procwatch_mandir}/man8")
  file(INSTALL "${procwatch_generated_dir}/changelog.gz"
       DESTINATION "${procwatch_docdir}")
  file(REMOVE_RECURSE "${procwatch_generated_dir}")
]])

# The Debian package. Its paths come from the install rules above, under
# the /usr prefix.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME procwatch)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(PROCWATCH_MAINTAINER
    "procwatch maintainers <maintainers@users.noreply.c-seed-a87aaeb2.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${PROCWATCH_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "print a line for every process start and exit")
# Lines under 80 columns, as lintian wants in the control file.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "procwatch attaches probes to execve and exit_group through BCC and prints\n"
  "one line per process start and exit on the machine, with its pid, parent\n"
  "pid, program, command name and first argument. A systemd service logs\n"
  "these lines to the journal.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm")
# Debian ships binaries without debug information.
set(CPACK_STRIP_FILES ON)
# Directories get the packager's umask even with the default permissions set
# above, and dpkg would create them so; in the package they are 0755.
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/cpack-directory-modes.cmake" [[
execute_process(
  COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -type d -exec chmod 0755 {} +
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "setting the directory modes in the package failed")
endif()
]])
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_BINARY_DIR}/cpack-directory-modes.cmake")

# The package's architecture is the binaries': the target's when
# cross-compiling, whose multiarch tuple dpkg-architecture maps.
find_program(PROCWATCH_DPKG dpkg)
find_program(PROCWATCH_DPKG_ARCHITECTURE dpkg-architecture)
mark_as_advanced(PROCWATCH_DPKG PROCWATCH_DPKG_ARCHITECTURE)
set(procwatch_deb_arch "")
if(CMAKE_CROSSCOMPILING)
  if(PROCWATCH_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(
      COMMAND "${PROCWATCH_DPKG_ARCHITECTURE}" -t "${CMAKE_LIBRARY_ARCHITECTURE}"
              -qDEB_HOST_ARCH
      OUTPUT_VARIABLE procwatch_deb_arch
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT procwatch_deb_arch)
    message(WARNING "no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}: \
install dpkg-dev and set CMAKE_LIBRARY_ARCHITECTURE in the toolchain file")
  endif()
elseif(PROCWATCH_DPKG)
  execute_process(COMMAND "${PROCWATCH_DPKG}" --print-architecture
                  OUTPUT_VARIABLE procwatch_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(procwatch_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${procwatch_deb_arch}")
endif()

# dpkg-shlibdeps derives the library packages, libbpfcc included, with their
# minimum versions; without it only libbpfcc and libsystemd0 are named. cpack needs `file`
# to find the binaries it runs on.
find_program(PROCWATCH_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(PROCWATCH_FILE file)
mark_as_advanced(PROCWATCH_DPKG_SHLIBDEPS PROCWATCH_FILE)
set(procwatch_shlibdeps OFF)
if(PROCWATCH_DPKG_SHLIBDEPS AND PROCWATCH_FILE)
  set(procwatch_shlibdeps ON)
endif()
# A cross build's libraries are the sysroot's, and so are the packages and
# symbols files that dpkg-shlibdeps looks them up in: its dpkg database,
# which make-root's roots of other architectures have.
if(procwatch_shlibdeps AND CMAKE_CROSSCOMPILING)
  set(procwatch_sysroot_status "${CMAKE_SYSROOT}/var/lib/dpkg/status")
  if(CMAKE_SYSROOT AND CMAKE_LIBRARY_ARCHITECTURE AND procwatch_deb_arch
     AND EXISTS "${procwatch_sysroot_status}")
    file(SIZE "${procwatch_sysroot_status}" procwatch_status_size)
  endif()
  if(procwatch_status_size)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        "${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
        "${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
    set(PROCWATCH_SYSROOT_DPKG "${CMAKE_SYSROOT}/var/lib/dpkg")
    set(PROCWATCH_SHLIBS_ADMINDIR "${CMAKE_BINARY_DIR}/sysroot-dpkg")
    set(PROCWATCH_DEB_HOST_ARCH "${procwatch_deb_arch}")
    configure_file("${CMAKE_CURRENT_LIST_DIR}/cpack-sysroot-shlibs.cmake.in"
                   "${CMAKE_BINARY_DIR}/cpack-sysroot-shlibs.cmake" @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/cpack-sysroot-shlibs.cmake")
  else()
    message(STATUS "the sysroot has no dpkg database: the package names only libbpfcc")
    set(procwatch_shlibdeps OFF)
  endif()
endif()
if(procwatch_shlibdeps)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libbpfcc, libsystemd0")
endif()

# The kernel headers recommended for ARCH (packaging/kernel-headers.txt),
# as the field lists them; "" for an architecture it does not name.
function(procwatch_recommended_headers arch var)
  file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/kernel-headers.txt" rows
       REGEX "^${arch} *\\|")
  # The cells after the first "|", which the field keeps as they are.
  string(FIND "${rows}" "|" bar)
  set(headers "")
  if(bar GREATER -1)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${rows}" ${bar} -1 headers)
  endif()
  string(STRIP "${headers}" headers)
  set(${var} "${headers}" PARENT_SCOPE)
endfunction()
procwatch_recommended_headers("${procwatch_deb_arch}"
                              CPACK_DEBIAN_PACKAGE_RECOMMENDS)

include(CPack)
