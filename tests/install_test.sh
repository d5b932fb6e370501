#!/usr/bin/env bash
# Installs with DESTDIR under two prefixes and builds the Debian package,
# checking where every file lands, the paths inside the unit and the man
# page, the package's fields, and that the page and the unit are clean.
#
#   install_test.sh BUILD_DIR VERSION [ARCH]
# VERSION is the project's, which the changelog and the package must carry.
# ARCH is the Debian architecture the package is for: this machine's unless
# BUILD_DIR is a cross build. Exits 77 (skipped) when a checker it relies on
# is missing.
set -euo pipefail

usage="usage: install_test.sh BUILD_DIR VERSION [ARCH]"
build=$(cd "${1:?$usage}" && pwd)
version=${2:?$usage}
arch=${3:-$(dpkg --print-architecture)}
src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=support/common.sh
. "$src/support/common.sh"

for need in cmake:cmake cpack:cmake dpkg-deb:dpkg man:man-db gzip:gzip; do
  command -v "${need%%:*}" >/dev/null ||
    { echo "${need%%:*} not found; install ${need#*:}" >&2; exit 1; }
done
# Without these checkers a pass would prove little, so the test is skipped.
for need in groff:groff-base systemd-analyze:systemd lintian:lintian; do
  command -v "${need%%:*}" >/dev/null || {
    echo "skipped: ${need%%:*} not found; install ${need#*:}" >&2
    exit 77
  }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs a command, showing its output only when it fails.
quiet() {
  if ! "$@" >"$scratch/log" 2>&1; then
    cat "$scratch/log" >&2
    fail "$*"
    return 1
  fi
}

# Regular files and links under a tree, as absolute paths, sorted.
files_under() {
  (cd "$1" && find . ! -type d | sed 's|^\.||' | LC_ALL=C sort)
}

# Fails when the page makes groff warn.
check_page() {
  local out
  out=$(zcat -f "$1" | groff -ww -z -man 2>&1) || fail "groff failed on $1"
  [ -z "$out" ] || fail "groff warns on $1:"$'\n'"$out"
}

# Fails on any complaint of systemd-analyze on UNIT, installed under ROOT;
# the page must resolve through the unit's Documentation= line, so MANPATH
# points at the installed tree. verify also wants the program that ExecStart
# names, so it reads a copy that names the one under ROOT.
check_unit() { # UNIT MANPATH ROOT
  local out copy
  copy=$(mktemp -d)/${1##*/}
  sed "s|^ExecStart=|&$3|" "$1" >"$copy"
  out=$(MANPATH="$2" systemd-analyze verify "$copy" 2>&1) ||
    fail "systemd-analyze verify failed on $1"
  rm -r "${copy%/*}"
  [ -z "$out" ] || fail "systemd-analyze verify complains on $1:"$'\n'"$out"
}

# The changelog's top entry is the release being built.
top=$(head -n 1 "$src/packaging/changelog")
[[ $top =~ ^procwatch\ \(([^\)]+)\)\  ]] ||
  fail "the changelog's first line is not an entry: $top"
[ "${BASH_REMATCH[1]:-}" = "$version" ] ||
  fail "the changelog's top entry is ${BASH_REMATCH[1]:-?}, the project is $version"

# Paths in the build tree, leaving out what ctest and the other parts of
# the test command (tests/part) write while it runs.
build_tree() {
  find "$build" \( -path "$build/Testing" -o -path "$build/parts" \) -prune \
    -o -print | LC_ALL=C sort
}
before=$(build_tree)

# The directories systemd reads system units from on this release.
unit_paths=$(systemd-analyze unit-paths 2>/dev/null) ||
  fail "systemd-analyze unit-paths failed"

# The unit's directory under the /usr prefix, as the install makes it.
usr_unitdir=

# What a prefix must install, and where: prefix, then unit directory, "-"
# where the release decides and systemd must read it.
while read -r prefix unitdir; do
  root=$scratch/dest${prefix//\//-}
  DESTDIR=$root quiet cmake --install "$build" --prefix "$prefix" || continue
  if [ "$unitdir" = - ]; then
    units=$(files_under "$root" | grep '/procwatch\.service$') || true
    if [ -z "$units" ] || [ "$(wc -l <<<"$units")" != 1 ]; then
      fail "prefix $prefix installs not one procwatch.service:"$'\n'"$units"
      continue
    fi
    unitdir=$(dirname "$units")
    usr_unitdir=$unitdir
    grep -qxF "$unitdir" <<<"$unit_paths" ||
      fail "prefix $prefix: the unit is in $unitdir, where systemd does not look:"$'\n'"$unit_paths"
  fi
  expected=$(LC_ALL=C sort <<EOF
$prefix/sbin/procwatch
$prefix/share/procwatch/core.ebpf.c
$prefix/share/man/man8/procwatch.8.gz
$prefix/share/doc/procwatch/copyright
$prefix/share/doc/procwatch/changelog.gz
$unitdir/procwatch.service
EOF
  )
  actual=$(files_under "$root")
  [ "$actual" = "$expected" ] ||
    fail "prefix $prefix installs"$'\n'"$actual"$'\n'"instead of"$'\n'"$expected"
  cmp -s "$src/core.ebpf.c" "$root$prefix/share/procwatch/core.ebpf.c" ||
    fail "prefix $prefix: core.ebpf.c differs from the source"
  zcat "$root$prefix/share/doc/procwatch/changelog.gz" | cmp -s - "$src/packaging/changelog" ||
    fail "prefix $prefix: the installed changelog differs from the source"
  [ -x "$root$prefix/sbin/procwatch" ] || fail "prefix $prefix: procwatch not executable"

  unit=$root$unitdir/procwatch.service
  grep -qx "ExecStart=$prefix/sbin/procwatch" "$unit" ||
    fail "prefix $prefix: ExecStart in the unit: $(grep ^ExecStart= "$unit")"
  grep -qx "WorkingDirectory=$prefix/share/procwatch" "$unit" ||
    fail "prefix $prefix: WorkingDirectory in the unit: $(grep ^WorkingDirectory= "$unit")"
  check_unit "$unit" "$root$prefix/share/man" "$root"

  page=$root$prefix/share/man/man8/procwatch.8.gz
  check_page "$page"
  zgrep -q "^\.I $prefix/share/procwatch/core\.ebpf\.c$" "$page" ||
    fail "prefix $prefix: the page does not name $prefix/share/procwatch/core.ebpf.c"
  zgrep -q "^\.I $unitdir/procwatch\.service$" "$page" ||
    fail "prefix $prefix: the page does not name $unitdir/procwatch.service"
  if [ "$prefix" != /usr ] && zgrep -q /usr/share/procwatch "$page"; then
    fail "prefix $prefix: the page still names /usr/share/procwatch"
  fi
done <<EOF
/usr -
/opt/procwatch /opt/procwatch/lib/systemd/system
EOF

# An install writes nothing into the build tree but cmake's list of what it
# installed: whatever else a `sudo cmake --install` wrote there would be
# root's and break the builder's next install or cpack.
added=$(comm -13 <(echo "$before") <(build_tree) | grep -vx "$build/install_manifest.txt") &&
  fail "installing wrote into the build tree:"$'\n'"$added"

# The source page, as `man ./packaging/procwatch.8` shows it, with every
# section an administrator looks for.
check_page "$src/packaging/procwatch.8"
text=$(groff -man -Tascii -P-cbou "$src/packaging/procwatch.8" 2>/dev/null)
for heading in NAME SYNOPSIS DESCRIPTION OUTPUT 'EXIT STATUS' SIGNALS FILES \
  NOTES BUGS EXAMPLES 'SEE ALSO'; do
  grep -qx "$heading" <<<"$text" || fail "the page has no $heading section"
done

# The package: whatever prefix the build was configured with, it installs
# under /usr, and its modes do not depend on the packager's umask.
umask 077
if quiet cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/deb"; then
  deb=$(echo "$scratch"/deb/procwatch_*.deb)
  [ -f "$deb" ] || fail "cpack made no procwatch_*.deb"
fi
if [ -f "${deb:-}" ]; then
  # Mode, owner and path of every entry that is not a directory.
  listing=$(dpkg-deb -c "$deb")
  # The unit is where the /usr install puts it.
  unit_in_deb=$(awk '$6 ~ /\/procwatch\.service$/ { print substr($6, 2) }' <<<"$listing")
  if [ -z "$usr_unitdir" ] || [ "$unit_in_deb" != "$usr_unitdir/procwatch.service" ]; then
    fail "the package's unit is ${unit_in_deb:-missing}, the /usr install's in ${usr_unitdir:-?}"
  fi
  actual=$(awk '$1 !~ /^d/ { print $1, $2, $6 }' <<<"$listing" | LC_ALL=C sort -k3)
  expected=$(LC_ALL=C sort -k3 <<EOF
-rw-r--r-- root/root .${unit_in_deb:-/?/procwatch.service}
-rwxr-xr-x root/root ./usr/sbin/procwatch
-rw-r--r-- root/root ./usr/share/doc/procwatch/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/procwatch/copyright
-rw-r--r-- root/root ./usr/share/man/man8/procwatch.8.gz
-rw-r--r-- root/root ./usr/share/procwatch/core.ebpf.c
EOF
  )
  [ "$actual" = "$expected" ] ||
    fail "the package holds"$'\n'"$actual"$'\n'"instead of"$'\n'"$expected"
  odd_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' <<<"$listing")
  [ -z "$odd_dirs" ] || fail "directories not 0755 root:"$'\n'"$odd_dirs"

  scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - |
    awk '$6 ~ /(postinst|prerm|postrm)$/ { print $1, $6 }' | LC_ALL=C sort -k2)
  [ "$scripts" = "-rwxr-xr-x ./postinst
-rwxr-xr-x ./postrm
-rwxr-xr-x ./prerm" ] || fail "maintainer scripts in the package:"$'\n'"$scripts"

  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = procwatch ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
  [ "$(field Section)" = admin ] || fail "Section: $(field Section)"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
  grep -qE '(^|, )libbpfcc( \(>= [^)]+\))?(,|$)' <<<"$(field Depends)" ||
    fail "Depends lacks libbpfcc: $(field Depends)"
  headers=$(deb_headers "$arch")
  [ "$(field Recommends)" = "$headers" ] ||
    fail "Recommends: $(field Recommends), not $headers"
  grep -qE '^.+ <[^@ ]+@[^> ]+>$' <<<"$(field Maintainer)" ||
    fail "Maintainer is not 'name <address>': $(field Maintainer)"

  dpkg-deb -x "$deb" "$scratch/unpacked"
  unit=$scratch/unpacked${unit_in_deb:-/?}
  grep -qx 'ExecStart=/usr/sbin/procwatch' "$unit" ||
    fail "the packaged unit does not run /usr/sbin/procwatch"
  grep -qx 'WorkingDirectory=/usr/share/procwatch' "$unit" ||
    fail "the packaged unit does not run in /usr/share/procwatch"
  check_unit "$unit" "$scratch/unpacked/usr/share/man" "$scratch/unpacked"

  # Debian's own checks of a package: errors fail, warnings are shown.
  lint=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges') ||
    true
  grep -q '^E:' <<<"$lint" && fail "lintian reports errors:"$'\n'"$lint"
fi

exit "$failed"
