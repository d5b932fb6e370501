#!/usr/bin/env bash
# Cross-builds for another Debian architecture against a root of it and
# checks what comes out: binaries for that machine, and a Debian package
# for it that passes the checks of install_test.sh and depends on the
# library packages it links, with the versions dpkg-shlibdeps derives from
# the root's symbols files.
#
#   cross_package_test.sh PLATFORM ROOT BUILD_DIR
# PLATFORM: a row of platforms.txt; ROOT: a root of it (support/vm/make-root
# PLATFORM). Run on this host for its own release, or inside the root of
# another release (tests/chroot/build-and-test), whose cross compiler and
# lintian it then uses.
set -uo pipefail
# shellcheck source=../support/common.sh
. "$(dirname "$0")/../support/common.sh"

usage="usage: cross_package_test.sh PLATFORM ROOT BUILD_DIR"
name=${1:?$usage} root=${2:?$usage} dir=${3:?$usage}
platform "$name" || exit 2
arch=$P_arch
cross_build "$name" "$root" "$dir" || exit 1

# The ELF class, byte order and machine of a binary.
elf_kind() { od -An -tx1 -j4 -N2 "$1" && od -An -tx1 -j18 -N2 "$1"; }

for bin in procwatch tests/kernel/kernel_checks tests/service/service_checks \
  support/pw-trigger support/pw-door support/pw-exit; do
  [ "$(elf_kind "$dir/$bin")" = "$(elf_kind "$root/bin/true")" ] ||
    fail "$bin is not for $arch: $(file -b "$dir/$bin")"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
"$REPO/tests/install_test.sh" "$dir" "$version" "$arch" || failed=1

# install_test.sh accepts libbpfcc alone, what a build without dpkg-shlibdeps
# names; a cross build must still name every library with its version.
rm -f "$dir"/procwatch_*.deb
if (cd "$dir" && cpack -G DEB) >"$dir/cpack.log" 2>&1; then
  deb=$dir/procwatch_${version}_$arch.deb
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libbpfcc libc6 libstdc++6 libgcc-s1; do
    grep -qE "(^|, )${lib//+/\\+} \(>= [^)]+\)(,|$)" <<<"$depends" ||
      fail "Depends does not name $lib with a version: $depends"
  done
  echo "$arch package: Architecture $(dpkg-deb -f "$deb" Architecture);" \
    "Depends $depends; Recommends $(dpkg-deb -f "$deb" Recommends)" >&2
  # install_test.sh fails on lintian's errors; its warnings are shown here.
  lintian "$deb" 2>&1 | grep -v 'running with root privileges' >&2
else
  cat "$dir/cpack.log" >&2
  fail "cpack failed in $dir"
fi
exit "$failed"
