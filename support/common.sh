# Shared by the scripts, on the host and in the guests: their ways out, the
# platform table, installing what is missing, the build, and where the tool
# can run.
# shellcheck shell=bash

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$REPO/build"
PLATFORMS=$REPO/platforms.txt

# die MESSAGE: ends the script with MESSAGE, named after it, and status
# $DIE_STATUS (1).
die() {
  echo "${0##*/}: $*" >&2
  exit "${DIE_STATUS:-1}"
}
# skip MESSAGE: ends it with 77, the status that CTest counts as a skip.
skip() {
  echo "${0##*/}: $*" >&2
  exit 77
}
# fail MESSAGE: reports a failed check and goes on; failed says, at the
# end, whether one did.
# shellcheck disable=SC2034 # read by the scripts that call fail
failed=0
# shellcheck disable=SC2034 # as above
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
# need_root WHY: dies unless run as root, saying WHY root is needed.
need_root() {
  [ "$(id -u)" -eq 0 ] || die "$1: run as root"
}

# probe_copy DIR: root's own copy of the repository's core.ebpf.c in DIR.
# procwatch loads only a probe file that root (or the effective user) owns
# and that no group or other user may write; the checkout may be another
# user's, with any mode.
probe_copy() {
  install -D -m 0644 -o root -g root "$REPO/core.ebpf.c" "$1/core.ebpf.c"
}

# snapshot PREFIX: the loaded programs and perf-attached probes (bpftool)
# and the kernel's kprobes into PREFIX.progs, PREFIX.perf and
# PREFIX.kprobes; a file is left out where its source is missing.
snapshot() {
  if command -v bpftool >/dev/null; then
    bpftool prog show >"$1.progs" 2>&1
    bpftool perf list >"$1.perf" 2>&1
  fi
  if [ -r /sys/kernel/debug/kprobes/list ]; then
    cat /sys/kernel/debug/kprobes/list >"$1.kprobes"
  fi
}

# The columns of platforms.txt, in order, and the variables that platform
# fills, one per column and P_suite.
PLATFORM_COLUMNS=(name release arch tuple flavour qemu cmdline virtio
  packages prefix epoll attach guests storm stderr)
# shellcheck disable=SC2034 # read by the scripts that source this file
P_name='' P_release='' P_suite='' P_arch='' P_tuple='' P_flavour='' P_qemu=''
# shellcheck disable=SC2034 # as above
P_cmdline='' P_virtio='' P_packages='' P_prefix='' P_epoll='' P_attach=''
# shellcheck disable=SC2034 # as above
P_guests='' P_storm='' P_stderr=''

# PLATFORM_ROWS: the table's rows, one a line, each cell trimmed and the
# cells apart by "|", as load_platforms reads them once. A row is any line
# but a blank one or a comment.
PLATFORM_ROWS=''
# load_platforms: reads the table into PLATFORM_ROWS, unless read already;
# fails, naming the row, where one has another number of cells than
# PLATFORM_COLUMNS. The one reader of platforms.txt: the scripts read it
# through platforms and platform, CMake through platform_table_cmake.
load_platforms() {
  [ -z "$PLATFORM_ROWS" ] || return 0
  local line cells cell rows=''
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line != \#* && $line == *[![:space:]]* ]] || continue
    IFS='|' read -r -a cells <<<"$line"
    [ ${#cells[@]} -eq ${#PLATFORM_COLUMNS[@]} ] || {
      echo "platforms.txt: ${#cells[@]} columns, not ${#PLATFORM_COLUMNS[@]}, in: $line" >&2
      return 1
    }
    line=''
    for cell in "${cells[@]}"; do
      cell=${cell#"${cell%%[![:space:]]*}"}
      line+=${line:+|}${cell%"${cell##*[![:space:]]}"}
    done
    rows+=$line$'\n'
  done <"$PLATFORMS"
  PLATFORM_ROWS=$rows
}

# platforms: the names of the platforms, one per line, in the table's order.
platforms() {
  local name
  load_platforms || return 1
  while IFS='|' read -r name _; do
    echo "$name"
  done <<<"${PLATFORM_ROWS%$'\n'}"
}

# platform NAME: the cells of NAME's row into P_<column>, with the release's
# number in P_release and its suite in P_suite. Fails where no row names it.
platform() {
  local row cells i
  load_platforms || return 1
  while IFS= read -r row; do
    IFS='|' read -r -a cells <<<"$row"
    [ "${cells[0]:-}" = "$1" ] || continue
    for i in "${!PLATFORM_COLUMNS[@]}"; do
      printf -v "P_${PLATFORM_COLUMNS[$i]}" '%s' "${cells[$i]}"
    done
    # shellcheck disable=SC2034 # read by the scripts that source this file
    P_suite=${P_release#* } P_release=${P_release%% *}
    return 0
  done <<<"${PLATFORM_ROWS%$'\n'}"
  echo "no platform $1 in $PLATFORMS" >&2
  return 1
}

# platform_table_cmake: the table as CMake code, which cmake/platforms.cmake
# includes: PROCWATCH_PLATFORM_COLUMNS, PROCWATCH_PLATFORMS (the names in
# order) and each cell as PROCWATCH_PLATFORM_<name>_<column>. A ";" in a
# cell fails it, as CMake would take it for a list's separator.
platform_table_cmake() {
  local row cells i cell names=''
  load_platforms || return 1
  echo "set(PROCWATCH_PLATFORM_COLUMNS ${PLATFORM_COLUMNS[*]})"
  while IFS= read -r row; do
    [ -n "$row" ] || continue
    IFS='|' read -r -a cells <<<"$row"
    names+=${names:+;}${cells[0]}
    for i in "${!PLATFORM_COLUMNS[@]}"; do
      cell=${cells[$i]}
      [[ $cell != *\;* ]] ||
        { echo "platforms.txt: a ';' in the ${PLATFORM_COLUMNS[$i]} of ${cells[0]}" >&2; return 1; }
      cell=${cell//\\/\\\\} cell=${cell//\"/\\\"} cell=${cell//\$/\\\$}
      echo "set(\"PROCWATCH_PLATFORM_${cells[0]}_${PLATFORM_COLUMNS[$i]}\" \"$cell\")"
    done
  done <<<"${PLATFORM_ROWS%$'\n'}"
  echo "set(PROCWATCH_PLATFORMS \"$names\")"
}

# platform_of RELEASE ARCH: the name of that release's platform for ARCH,
# the first for ARCH of any release where RELEASE is "".
platform_of() {
  local name
  for name in $(platforms); do
    platform "$name" && [ "${1:-$P_release}" = "$P_release" ] &&
      [ "$P_arch" = "$2" ] && { echo "$name"; return 0; }
  done
  echo "no platform of Debian ${1:-any release} for $2 in $PLATFORMS" >&2
  return 1
}

# host_platform: the name of this machine's platform (its release and
# architecture); fails where none is.
host_platform() {
  local arch
  arch=$(dpkg --print-architecture) || return 1
  platform_of "$(. /etc/os-release && echo "${VERSION_ID%%.*}")" "$arch"
}

# deb_flavour ARCH: the flavour of Debian's kernel packages for ARCH
# (linux-image-<flavour>, linux-headers-<flavour>) that its guests boot.
deb_flavour() {
  local name
  name=$(platform_of "" "$1") && platform "$name" && echo "${P_flavour%% *}"
}

# deb_headers ARCH: what the package recommends for ARCH: the headers of
# each of its flavours, as alternatives.
deb_headers() {
  local name flavour list=''
  name=$(platform_of "" "$1") && platform "$name" || return 1
  for flavour in $P_flavour; do list+="${list:+ | }linux-headers-$flavour"; done
  echo "$list"
}

# Installs the Debian packages that are not installed yet.
need_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then
      sudo=(sudo)
    else
      echo "missing packages: ${missing[*]}; install them, or run as root" >&2
      return 1
    fi
  fi
  local log
  log=$(mktemp)
  if ! { "${sudo[@]}" apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q \
      --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "could not install: ${missing[*]}" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# archive_stanza BASE SUITE: the archive entry of the machine's apt sources
# that names suite BASE, as a deb822 stanza for SUITE: its URI and its
# Signed-By field (a keyring path, or an inline key with its continuation
# lines). Fails when no source names BASE.
archive_stanza() {
  local base=$1 suite=$2 f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v base="$base" -v suite="$suite" '
      $1 == "deb" {
        opts = ""; i = 2
        if ($2 ~ /^\[/) {
          while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) break; i++ }
          i++
        }
        if ($(i + 1) != base) next
        print "Types: deb\nURIs: " $i "\nSuites: " suite "\nComponents: main"
        if (match(opts, /signed-by=[^] ]+/))
          print "Signed-By: " substr(opts, RSTART + 10, RLENGTH - 10)
        found = 1; exit
      }
      END { exit !found }' "$f" && return 0
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v base="$base" -v suite="$suite" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " base " ") && uri != "") {
          print "Types: deb\nURIs: " uri "\nSuites: " suite "\nComponents: main"
          if (key != "") print key
          found = 1; exit
        }
        types = suites = uri = key = ""; inkey = 0
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { if (inkey) key = key "\n" $0; next }
      {
        inkey = 0
        field = tolower($1); sub(/:$/, "", field)
        value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (field == "types") types = value
        else if (field == "suites") suites = value
        else if (field == "uris") { uri = value; sub(/ .*/, "", uri) }
        else if (field == "signed-by") { key = "Signed-By: " value; inkey = 1 }
        else if (field == "enabled" && tolower(value) == "no") types = ""
      }
      END { if (!found) flush(); exit !found }' "$f" && return 0
  done
  return 1
}

# archive_uri SUITE: the URI of the machine's apt source for SUITE.
archive_uri() {
  local stanza
  stanza=$(archive_stanza "$1" "$1") || return 1
  sed -n 's/^URIs: //p' <<<"$stanza"
}

# What building the tool needs, with -DBUILD_TESTING=OFF; libsystemd-dev
# for sd_notify.
TOOL_PACKAGES=(cmake g++ make pkg-config libbpfcc-dev libsystemd-dev)
# The tool with its host tests: GoogleTest; dpkg-dev, file, groff-base,
# man-db, systemd and lintian for the install and package test
# (dpkg-shlibdeps and the `file` cpack runs it with, groff,
# systemd-analyze verify and the man page it checks, Debian's package
# checks); shellcheck for the scripts.
# shellcheck disable=SC2034 # read by the scripts that source this file
BUILD_PACKAGES=("${TOOL_PACKAGES[@]}" libgtest-dev
  dpkg-dev file groff-base man-db systemd lintian shellcheck)
# What the check of the suite's commands reads it with
# (tests/kernel/declared-commands.sh), on this machine only.
# shellcheck disable=SC2034 # read by scripts/test
LINT_PACKAGES=(shfmt jq)
# What the benchmarks need besides the tool.
# shellcheck disable=SC2034 # read by scripts/bench
BENCH_PACKAGES=(libbenchmark-dev python3 bpfcc-tools)
# What the VM of support/vm/vm-run needs to boot a Debian kernel, which
# support/vm/fetch-kernel downloads into a cache rather than installing (kmod
# for its depmod), and the real-kernel suite to see what a run leaves behind;
# the Debian 12 systemd scenario's collector and uploader (the guest runs
# this machine's root) and the guest's network set-up; its QEMU comes from
# the table, below.
KERNEL_PACKAGES=(busybox-static kmod bpftool cpio systemd-journal-remote
  iproute2)

# can_trace_here: whether procwatch can run on this kernel: BCC finds its
# headers, and it has BTF, for the trampolines procwatch attaches first, or
# the syscall tracepoints (tracefs mounted) it falls back to. Where not, the
# tool runs in the VM of support/vm/vm-run.
can_trace_here() {
  [ -d "/lib/modules/$(uname -r)/build" ] &&
    { [ -r /sys/kernel/btf/vmlinux ] ||
      [ -d /sys/kernel/tracing/events/syscalls/sys_enter_exit_group ] ||
      [ -d /sys/kernel/debug/tracing/events/syscalls/sys_enter_exit_group ]; }
}

# on_tracing_kernel COMMAND [ARGS...]: runs COMMAND as root on a kernel that
# procwatch can trace on: here where can_trace_here, otherwise in the VM,
# whose packages it installs first. PROCWATCH_VM_KERNEL, where set to
# another release than this one, asks for the VM booted with it. COMMAND's
# output and exit status come back.
on_tracing_kernel() {
  # What waiting for procwatch's poll needs to know of this architecture.
  platform "$(host_platform)" || return 1
  if can_trace_here &&
    [ "${PROCWATCH_VM_KERNEL:-$(uname -r)}" = "$(uname -r)" ]; then
    PROCWATCH_EPOLL_CALLS=$P_epoll "$@"
    return
  fi
  need_packages "${KERNEL_PACKAGES[@]}" || return 1
  echo "procwatch cannot trace on this kernel (no headers, or neither BTF nor syscall tracepoints): running in a VM (a few minutes)" >&2
  "$REPO/support/vm/vm-run" -- env PROCWATCH_EPOLL_CALLS="$P_epoll" "$@"
}

# build_in DIR [CMAKE_OPTION...]: configures and builds DIR quietly,
# showing the log only when it fails. A build directory is shared, so each
# call sets every switch, defaults first, lest one script's choice stay for
# the next.
build_in() {
  local dir=$1 log
  shift
  log=$(mktemp)
  if ! { cmake -S "$REPO" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=ON -DPROCWATCH_BENCHMARKS=OFF -DPROCWATCH_WERROR=OFF "$@" &&
    cmake --build "$dir" -j"$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "build of $dir failed" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# build [CMAKE_OPTION...]: the build for this machine, in $BUILD.
build() { build_in "$BUILD" "$@"; }

# What a cross build needs beside its cross compiler.
CROSS_TOOLS=(cmake make pkg-config dpkg-dev file)
# What the cross builds of this machine's release need here (the targets'
# libraries come from their roots, support/vm/make-root), and what booting
# every platform's guest needs, from the table: those of another release
# are built in that release's root, with its cross compilers. mmdebstrap
# makes the roots.
CROSS_PACKAGES=("${CROSS_TOOLS[@]}")
ROOT_PACKAGES=(mmdebstrap debian-archive-keyring)
add_platform_packages() {
  local host name release arch
  host=$(host_platform 2>/dev/null) && platform "$host" || return 0
  release=$P_release arch=$P_arch
  for name in $(platforms); do
    platform "$name" || continue
    # shellcheck disable=SC2206 # the cell is a list of package names
    ROOT_PACKAGES+=($P_packages)
    # shellcheck disable=SC2206 # as above
    [ "$name" != "$host" ] || KERNEL_PACKAGES+=($P_packages)
    [ "$P_release" != "$release" ] || [ "$P_arch" = "$arch" ] ||
      CROSS_PACKAGES+=("crossbuild-essential-$P_arch")
    # As cross_build needs for arm64's pw-door32.
    [ "$P_release" != "$release" ] || [ "$P_arch" != arm64 ] ||
      CROSS_PACKAGES+=(crossbuild-essential-armhf)
  done
}
add_platform_packages
ROOT_PACKAGES+=("${CROSS_PACKAGES[@]}")

# cross_build PLATFORM ROOT BUILD_DIR [CMAKE_OPTION...]: configures against
# the root ROOT of PLATFORM with warnings as errors and builds the tool, its
# tests and pw-trigger into BUILD_DIR, quietly, showing the log only when
# it fails. The cross compiler is the one on PATH: the host's, or that of
# the root of the platform's release when run there.
cross_build() {
  local usage="cross_build PLATFORM ROOT BUILD_DIR [CMAKE_OPTION...]"
  local name=${1:?$usage} root=${2:?$usage} dir=${3:?$usage}
  shift 3
  platform "$name" || return 1
  command -v "$P_tuple-g++" >/dev/null ||
    need_packages "crossbuild-essential-$P_arch" "${CROSS_TOOLS[@]}" ||
    return 1
  # arm64's pw-door32, the suite's 32-bit ARM program, is armhf's
  # (support/CMakeLists.txt).
  [ "$P_arch" != arm64 ] || command -v arm-linux-gnueabihf-gcc >/dev/null ||
    need_packages crossbuild-essential-armhf || return 1
  # Without the unit tests, which that machine never runs.
  build_in "$dir" -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/cross.cmake" \
    -DPROCWATCH_TARGET="$P_tuple" -DPROCWATCH_SYSROOT="$root" \
    -DPROCWATCH_WERROR=ON -DPROCWATCH_UNIT_TESTS=OFF "$@"
}
