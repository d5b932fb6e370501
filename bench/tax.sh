#!/usr/bin/env bash
# The tax of procwatch's polling on every other system call, on each guest
# of platforms.txt: getppid's cost while procwatch polls against the same
# calls untraced, side by side in one boot of that platform's
# instruction-counting guest (vm-run with PROCWATCH_VM_ACCEL=icount, one
# vCPU, where a nanosecond is one instruction). Builds what each guest runs
# first, under BUILD_DIR/tax/<platform>: procwatch the way the test
# command's build of that platform does, and syscall_cost, static, with
# this machine's compiler for the architecture. Prints one
# "figure|value|floor|ratio" row per guest on stdout, and as each one ends
# a line on stderr with its attach, its floor again after procwatch has
# stopped and its time; a guest that could not be measured gets "-" and
# its reason, and the exit status is then 1. Needs root, and BUILD_DIR a
# build of this machine made with -DPROCWATCH_BENCHMARKS=ON. About 18
# minutes for every guest with the roots cached (15 cores), most of it the
# builds and the foreign architectures' BCC start-ups under emulation.
#   bench/tax.sh BUILD_DIR [PLATFORM[:KERNEL]...]
# PLATFORM is a row of platforms.txt and KERNEL one of its guests (stock,
# backports or root); without any, every guest of every row.
set -uo pipefail
usage="usage: bench/tax.sh BUILD_DIR [PLATFORM[:KERNEL]...]"
build=$(cd "${1:?$usage}" && pwd) || exit 1
shift
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=support/common.sh
. "$repo/support/common.sh"
need_root "the guests' roots are read in full and BPF is loaded"
# The guests', the roots' and the cross builds' packages.
need_packages "${KERNEL_PACKAGES[@]}" "${ROOT_PACKAGES[@]}" || exit 1
host=$(host_platform) || exit 1
platform "$host" || exit 1
host_release=$P_release host_arch=$P_arch

# The guests: PLATFORM:KERNEL, each of every row where none is named.
guests=("$@")
if [ ${#guests[@]} -eq 0 ]; then
  for name in $(platforms); do
    platform "$name" || exit 1
    for entry in $P_guests; do guests+=("$name:${entry%%=*}"); done
  done
fi

# log FILE COMMAND...: runs COMMAND with its output into FILE, which is
# shown where it fails. quiet FILE COMMAND... the same with its stderr
# alone, for a command whose stdout is its result.
log() {
  local file=$1
  shift
  "$@" >"$file" 2>&1 || { cat "$file" >&2; return 1; }
}
quiet() {
  local file=$1
  shift
  "$@" 2>"$file" || { cat "$file" >&2; return 1; }
}

# build_for NAME ROOT: procwatch and syscall_cost for platform NAME, whose
# root is ROOT, into dir: this machine's own build for its platform; a
# cross build for another architecture of this release; for another
# release, the build (or cross build) of the test command in the root of
# that release for this machine's architecture.
build_for() {
  local name=$1 root=$2 builder
  platform "$name" || return 1
  if [ "$P_arch" = "$host_arch" ] && [ ! -x "$build/bench/syscall_cost" ]; then
    echo "$build/bench/syscall_cost was not built: configure with -DPROCWATCH_BENCHMARKS=ON" >&2
    return 1
  fi
  if [ "$name" = "$host" ]; then
    dir=$build procwatch=$build/procwatch cost=$build/bench/syscall_cost
    return
  fi
  dir=$build/tax/$name procwatch=$build/tax/$name/procwatch cost=$build/tax/$name/syscall_cost
  mkdir -p "$dir" || return 1
  platform "$name" || return 1
  if [ "$P_release" = "$host_release" ]; then
    log "$dir.log" cross_build "$name" "$root" "$dir" -DBUILD_TESTING=OFF || return 1
  elif [ "$P_arch" = "$host_arch" ]; then
    log "$dir.log" "$repo/tests/chroot/build-and-test" "$root" "$repo" "$dir" || return 1
  else
    builder=$(platform_of "$P_release" "$host_arch") &&
      builder=$(quiet "$dir.root.log" "$repo/support/vm/make-root" "$builder") &&
      log "$dir.log" "$repo/tests/chroot/build-and-test" --cross "$name" "$root" \
        "$builder" "$repo" "$dir" || return 1
  fi
  # It makes only system calls, so one linked statically runs on any
  # kernel of its architecture, whichever release's compiler built it.
  platform "$name" || return 1
  if [ "$P_arch" = "$host_arch" ]; then
    cp "$build/bench/syscall_cost" "$cost"
  else
    command -v "$P_tuple-g++" >/dev/null || need_packages "g++-$P_tuple" || return 1
    "$P_tuple-g++" -std=c++17 -O2 -Wall -Wextra -Werror -static \
      -o "$cost" "$repo/bench/syscall_cost.cpp"
  fi
}

# measure NAME KERNEL: one guest's row into row, its line into note.
measure() {
  local name=$1 kernel=$2 label vm=() root='' rel out untraced polling after attach
  platform "$name" || return 1
  label="Debian $P_release $P_arch"
  row="getppid ns, while polling, $label (floor: untraced)|-|-|-"
  if [ "$kernel" = root ]; then
    root=$(quiet "$build/tax/$name.root.log" "$repo/support/vm/make-root" "$name") ||
      { note="no root"; return 1; }
    vm=(PROCWATCH_VM_ROOT="$root")
  else
    rel=$(quiet "$build/tax/$name-$kernel.kernel.log" "$repo/support/vm/fetch-kernel" "$kernel") ||
      { note="no $kernel kernel"; return 1; }
    vm=(PROCWATCH_VM_KERNEL="$rel")
    # The host's root boots more than one kernel: its version tells them
    # apart.
    label+=" $(sed -E 's/^([0-9]+\.[0-9]+).*/\1/' <<<"$rel")"
    row="getppid ns, while polling, $label (floor: untraced)|-|-|-"
  fi
  build_for "$name" "$root" || { note="the build failed"; return 1; }
  platform "$name" || return 1
  # Guests of another architecture need less memory than this machine's,
  # whose root is fuller.
  [ "$P_arch" = "$host_arch" ] || vm+=(PROCWATCH_VM_MEM=1280)
  # The guest's own root or kernel, whatever the caller's environment says.
  out=$(cd "$repo" && env -u PROCWATCH_VM_ROOT -u PROCWATCH_VM_KERNEL "${vm[@]}" PROCWATCH_VM_ACCEL=icount "$repo/support/vm/vm-run" -- \
    env PROCWATCH_EPOLL_CALLS="$P_epoll" "$repo/bench/guest-tax.sh" "$procwatch" "$cost") ||
    { note="the guest failed"; return 1; }
  read -r untraced polling after attach <<<"$out"
  [ -n "${attach:-}" ] || { note="the guest printed '$out'"; return 1; }
  row="getppid ns, while polling, $label (floor: untraced)|$polling|$untraced|$(awk -v a="$polling" -v b="$untraced" 'BEGIN { printf "%.4f", a / b }')"
  note="$polling ns polling ($attach), $untraced untraced, $after untraced after"
}

mkdir -p "$build/tax" || exit 1
status=0
began=$SECONDS
for guest in "${guests[@]}"; do
  started=$SECONDS row='' note=''
  name=${guest%%:*} kernel=${guest#*:}
  [ "$kernel" != "$guest" ] || kernel=root
  if ! platform "$name" >/dev/null; then
    echo "tax: no platform $name" >&2
    status=1
    continue
  fi
  measure "$name" "$kernel" || status=1
  echo "$row"
  echo "tax: ${row%% (floor*}: $note; $((SECONDS - started)) s" >&2
done
echo "tax: ${#guests[@]} guests in $((SECONDS - began)) s" >&2
exit "$status"
