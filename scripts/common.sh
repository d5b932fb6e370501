# Shared by the scripts: installing what is missing, and the build.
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

# dpkg-dev, groff-base, man-db, systemd and lintian: the install and package
# test (dpkg-shlibdeps, groff, systemd-analyze verify and the man page it
# checks, Debian's package checks).
BUILD_PACKAGES=(cmake g++ make pkg-config libbpfcc-dev libgtest-dev
  dpkg-dev groff-base man-db systemd lintian)
# What the real-kernel suite needs to boot a kernel with kprobes, and to see
# what a run leaves behind.
KERNEL_PACKAGES=(qemu-system-x86 busybox-static linux-image-amd64
  linux-headers-amd64 bpftool cpio)

# The release of Debian's stock kernel, the one linux-image-amd64 depends on.
stock_kernel() {
  local rel
  rel=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null |
    sed -n 's/^linux-image-\([^ ,|]*\).*/\1/p')
  rel=${rel%-unsigned}
  [ -n "$rel" ] || { echo "install linux-image-amd64" >&2; return 1; }
  echo "$rel"
}

# Whether this kernel can attach kprobes and BCC finds its headers; where
# not, the tool runs in the VM of tests/vm/vm-run.
can_attach_kprobes() {
  [ -d /sys/bus/event_source/devices/kprobe ] &&
    [ -d "/lib/modules/$(uname -r)/build" ]
}

# Configures and builds quietly; shows the log only when it fails.
build() {
  local log
  log=$(mktemp)
  if ! { cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$BUILD" -j"$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "build failed" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
