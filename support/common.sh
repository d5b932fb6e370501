# Shared by the scripts: installing what is missing, the build, and where
# the tool can run.
# shellcheck shell=bash

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$REPO/build"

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
# systemd-analyze verify and the man page it checks, Debian's package checks).
BUILD_PACKAGES=("${TOOL_PACKAGES[@]}" libgtest-dev
  dpkg-dev file groff-base man-db systemd lintian)
# What the benchmarks need besides the tool.
BENCH_PACKAGES=(libbenchmark-dev python3)
# What the VM of support/vm/vm-run needs to boot a Debian kernel, which
# support/vm/fetch-kernel downloads into a cache rather than installing (kmod
# for its depmod), and the real-kernel suite to see what a run leaves behind;
# the Debian 12 systemd scenario's collector and uploader (the guest runs
# this machine's root) and the guest's network set-up.
KERNEL_PACKAGES=(qemu-system-x86 busybox-static kmod bpftool cpio
  systemd-journal-remote iproute2)

# Whether this kernel has syscall tracepoints (tracefs mounted) and BCC
# finds its headers; where not, the tool runs in the VM of support/vm/vm-run.
has_syscall_tracepoints_and_headers() {
  { [ -d /sys/kernel/tracing/events/syscalls/sys_enter_exit_group ] ||
    [ -d /sys/kernel/debug/tracing/events/syscalls/sys_enter_exit_group ]; } &&
    [ -d "/lib/modules/$(uname -r)/build" ]
}

# on_tracing_kernel COMMAND [ARGS...]: runs COMMAND as root on a kernel with
# syscall tracepoints and headers: here where this one has them, otherwise
# in the VM, whose packages it installs first. PROCWATCH_VM_KERNEL, where
# set to another release than this one, asks for the VM booted with it.
# COMMAND's output and exit status come back.
on_tracing_kernel() {
  if has_syscall_tracepoints_and_headers &&
    [ "${PROCWATCH_VM_KERNEL:-$(uname -r)}" = "$(uname -r)" ]; then
    "$@"
    return
  fi
  need_packages "${KERNEL_PACKAGES[@]}" || return 1
  echo "this kernel lacks syscall tracepoints or its headers: running in a VM (a few minutes)" >&2
  "$REPO/support/vm/vm-run" -- "$@"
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

# deb_triplet ARCH: the multiarch tuple of Debian architecture ARCH, for
# the cross builds.
deb_triplet() {
  case $1 in
  arm64) echo aarch64-linux-gnu ;;
  s390x) echo s390x-linux-gnu ;;
  ppc64el) echo powerpc64le-linux-gnu ;;
  riscv64) echo riscv64-linux-gnu ;;
  *) echo "no cross build for $1" >&2; return 1 ;;
  esac
}

# deb_flavour ARCH: the flavour of Debian's kernel packages for architecture
# ARCH (linux-image-<flavour>, linux-headers-<flavour>).
deb_flavour() {
  case $1 in
  ppc64el) echo powerpc64le ;;
  *) echo "$1" ;;
  esac
}

# What a cross build needs beside its cross compiler.
CROSS_TOOLS=(cmake make pkg-config dpkg-dev file)
# What the Debian 12 cross builds need on the host; the target's libraries
# come from its root (support/vm/make-root bookworm-ARCH). Debian 13's are
# built in its own root, which has its cross compilers.
CROSS_PACKAGES=(crossbuild-essential-arm64 crossbuild-essential-s390x
  crossbuild-essential-ppc64el "${CROSS_TOOLS[@]}")
# What making the roots and booting the other architectures' guests need
# (opensbi: the riscv64 guest's firmware).
ROOT_PACKAGES=(mmdebstrap debian-archive-keyring qemu-system-arm
  qemu-system-misc qemu-system-ppc opensbi "${CROSS_PACKAGES[@]}")

# cross_build ARCH ROOT BUILD_DIR [CMAKE_OPTION...]: configures against the
# root ROOT of Debian architecture ARCH with warnings as errors and builds
# the tool, its tests and pw-trigger into BUILD_DIR, quietly, showing the
# log only when it fails. The cross compiler is the one on PATH: the host's,
# or a Debian 13 root's when run there.
cross_build() {
  local usage="cross_build ARCH ROOT BUILD_DIR [CMAKE_OPTION...]"
  local arch=${1:?$usage} root=${2:?$usage} dir=${3:?$usage} triplet
  shift 3
  triplet=$(deb_triplet "$arch") || return 1
  command -v "$triplet-g++" >/dev/null ||
    need_packages "crossbuild-essential-$arch" "${CROSS_TOOLS[@]}" ||
    return 1
  build_in "$dir" -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/cross.cmake" \
    -DPROCWATCH_TARGET="$triplet" -DPROCWATCH_SYSROOT="$root" \
    -DPROCWATCH_WERROR=ON "$@"
}
