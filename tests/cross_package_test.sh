#!/usr/bin/env bash
# Cross-builds for another Debian architecture against a root of it and
# checks what comes out: binaries for that machine, and a Debian package
# for it that passes the checks of install_test.sh and depends on the
# library packages it links, with the versions dpkg-shlibdeps derives from
# the root's symbols files.
#
#   cross_package_test.sh ARCH ROOT BUILD_DIR
# ARCH: arm64, s390x, ppc64el or riscv64; ROOT: a root of that architecture
# (support/vm/make-root RELEASE-ARCH). Run on this host for Debian 12, or
# inside a Debian 13 root (tests/chroot/build-and-test) for Debian 13, whose
# cross compiler and lintian it then uses.
set -uo pipefail
# shellcheck source=../support/common.sh
. "$(dirname "$0")/../support/common.sh"

usage="usage: cross_package_test.sh ARCH ROOT BUILD_DIR"
arch=${1:?$usage} root=${2:?$usage} dir=${3:?$usage}
# What file(1) calls each machine.
case $arch in
arm64) machine='ARM aarch64' ;;
s390x) machine='IBM S/390' ;;
ppc64el) machine='64-bit PowerPC' ;;
riscv64) machine='UCB RISC-V' ;;
*) echo "$usage" >&2; exit 2 ;;
esac
cross_build "$arch" "$root" "$dir" || exit 1

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

for bin in procwatch unit_tests tests/kernel/kernel_checks \
  tests/service/service_checks support/pw-trigger; do
  what=$(file -b "$dir/$bin")
  [[ $what == ELF\ 64-bit*"$machine"* ]] || fail "$bin is not for $arch: $what"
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
