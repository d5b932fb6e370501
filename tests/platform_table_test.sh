#!/usr/bin/env bash
# The reading of platforms.txt: CMake (cmake/platforms.cmake) and the
# scripts (platform in support/common.sh) go through one reader, so each
# must see every cell of a table as the other does, and refuse the same
# tables. Run on copies of the reader with tables changed as a developer
# might. Exits 77 (skipped) when cmake is missing.
#   tests/platform_table_test.sh
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
command -v cmake >/dev/null || { echo "skipped: cmake not found; install cmake" >&2; exit 77; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/support" "$tmp/cmake" "$tmp/probe" &&
  cp "$repo/support/common.sh" "$tmp/support/" &&
  cp "$repo/cmake/platforms.cmake" "$tmp/cmake/" || exit 1
cat >"$tmp/probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(probe NONE)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/platforms.cmake)
set(cells "")
foreach(name IN LISTS PROCWATCH_PLATFORMS)
  foreach(column IN LISTS PROCWATCH_PLATFORM_COLUMNS)
    procwatch_platform_get(${name} ${column} cell)
    string(APPEND cells "${name} ${column}=${cell}\n")
  endforeach()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/cells "${cells}")
EOF

# by_cmake / by_bash: every cell of $tmp/platforms.txt as "NAME COLUMN=CELL"
# lines, into $tmp/cmake.cells and $tmp/bash.cells, or what was wrong.
by_cmake() {
  rm -rf "$tmp/build"
  cmake -S "$tmp/probe" -B "$tmp/build" >"$tmp/cmake.log" 2>&1 &&
    cp "$tmp/build/cells" "$tmp/cmake.cells"
}
by_bash() {
  bash -c '
    set -u
    . "$1/support/common.sh"
    names=$(platforms) || exit 1
    for name in $names; do
      platform "$name" || exit 1
      # The release cell is given as its number and its suite.
      P_release="$P_release $P_suite"
      for column in "${PLATFORM_COLUMNS[@]}"; do
        cell=P_$column
        echo "$name $column=${!cell}"
      done
    done' bash "$tmp" >"$tmp/bash.cells" 2>"$tmp/bash.log"
}

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The table as it is: both see every cell alike.
cp "$repo/platforms.txt" "$tmp/platforms.txt"
if ! by_cmake; then
  fail "CMake cannot read platforms.txt: $(cat "$tmp/cmake.log")"
elif ! by_bash; then
  fail "platform cannot read platforms.txt: $(cat "$tmp/bash.log")"
elif ! diff "$tmp/cmake.cells" "$tmp/bash.cells" >&2; then
  fail "CMake and platform read platforms.txt differently"
elif [ "$(grep -c ' name=' "$tmp/bash.cells")" -ne "$(grep -c '^[a-z0-9]' "$repo/platforms.txt")" ]; then
  fail "not one platform per row of platforms.txt"
fi

# A row of the table for one platform, its cells given.
row() {
  local IFS='|'
  echo "$*"
}
good=(demo "12 bookworm" amd64 x86_64-linux-gnu amd64 qemu-system-x86_64 console=ttyS0 pci
  qemu-system-x86 __x64_sys_ "232 281" tracing stock=all 750 none)

# What a table must read as: WHAT | the table | what both must say, or
# "=" and the cell both must read, as "COLUMN=CELL".
cells() { local c=("${good[@]}"); c[$1]=$2; row "${c[@]}"; }
tables=(
  "a cell with quotes, backslashes and dollars|$(cells 6 'a"b\c$d ${e} $(f)')|=cmdline=a\"b\\c\$d \${e} \$(f)"
  "cells with spaces and tabs around|$(cells 13 $' \t750\t ')|=storm=750"
  "blank lines, comments and a last line without its newline|$(printf '# a comment\n\n   \n%s' "$(row "${good[@]}")")|=arch=amd64"
  "a row short of a column|$(row "${good[@]:0:14}")|platforms.txt: 14 columns, not 15, in: demo"
  "a row with a column too many|$(row "${good[@]}" extra)|platforms.txt: 16 columns, not 15, in: demo"
  "a ';' in a cell|$(cells 8 'qemu;x')|platforms.txt: a ';' in the packages of demo"
)
for t in "${tables[@]}"; do
  what=${t%%|*} rest=${t#*|}
  want=${rest##*|} table=${rest%|*}
  printf '%s' "$table" >"$tmp/platforms.txt"
  [[ $table == *$'\n'* ]] || echo >>"$tmp/platforms.txt"
  if [ "${want:0:1}" = = ]; then
    by_cmake || { fail "$what: CMake refused it: $(cat "$tmp/cmake.log")"; continue; }
    by_bash || { fail "$what: platform refused it: $(cat "$tmp/bash.log")"; continue; }
    grep -qxF -- "demo ${want:1}" "$tmp/cmake.cells" ||
      fail "$what: CMake read: $(grep -F "demo ${want:1}" -m1 "$tmp/cmake.cells" || cat "$tmp/cmake.cells")"
    diff "$tmp/cmake.cells" "$tmp/bash.cells" >&2 || fail "$what: CMake and platform read it differently"
  else
    ! by_cmake || { fail "$what: CMake took it"; continue; }
    grep -qF -- "$want" "$tmp/cmake.log" || fail "$what: CMake must say '$want'; it said: $(cat "$tmp/cmake.log")"
    # A ';' is CMake's list separator alone.
    [[ $want != *"';'"* ]] || continue
    ! by_bash || { fail "$what: platform took it"; continue; }
    grep -qF -- "$want" "$tmp/bash.log" || fail "$what: platform must say '$want'; it said: $(cat "$tmp/bash.log")"
  fi
done
[ "$failed" = 0 ] && echo "platforms.txt: read alike by CMake and the scripts, and ${#tables[@]} tables as they must be"
exit "$failed"
