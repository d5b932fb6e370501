#!/usr/bin/env bash
# Cross-builds for arm64 against an arm64 root and checks what comes out:
# aarch64 binaries, and a Debian package for arm64 that passes the checks of
# install_test.sh and depends on the arm64 library packages it links, with
# the versions dpkg-shlibdeps derives from the root's symbols files.
#
#   arm64_package_test.sh [ROOT [BUILD_DIR]]
# ROOT defaults to the cached one of support/vm/make-root bookworm-arm64 (made
# if needed, which takes root); exit status 77 when it cannot be had.
# BUILD_DIR defaults to build/arm64.
set -uo pipefail
# shellcheck source=../support/common.sh
. "$(dirname "$0")/../support/common.sh"

if [ $# -ge 1 ]; then
  root=$1
else
  root=$("$REPO/support/vm/make-root" bookworm-arm64) || exit
fi
dir=${2:-$BUILD/arm64}
cross_build_arm64 "$root" "$dir" || exit 1

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

for bin in procwatch unit_tests tests/kernel/kernel_checks \
  tests/service/service_checks support/pw-trigger; do
  what=$(file -b "$dir/$bin")
  [[ $what == ELF\ 64-bit*ARM\ aarch64* ]] || fail "$bin is not for aarch64: $what"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
"$REPO/tests/install_test.sh" "$dir" "$version" arm64 || failed=1

# install_test.sh accepts libbpfcc alone, what a build without dpkg-shlibdeps
# names; a cross build must still name every library with its version.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/log" 2>&1; then
  deb=$scratch/procwatch_${version}_arm64.deb
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libbpfcc libc6 libstdc++6 libgcc-s1; do
    grep -qE "(^|, )${lib//+/\\+} \(>= [^)]+\)(,|$)" <<<"$depends" ||
      fail "Depends does not name $lib with a version: $depends"
  done
  echo "arm64 package: Architecture $(dpkg-deb -f "$deb" Architecture);" \
    "Depends $depends; Recommends $(dpkg-deb -f "$deb" Recommends)" >&2
  # install_test.sh fails on lintian's errors; its warnings are shown here.
  lintian "$deb" 2>&1 | grep -v 'running with root privileges' >&2
else
  cat "$scratch/log" >&2
  fail "cpack failed in $dir"
fi
exit "$failed"
