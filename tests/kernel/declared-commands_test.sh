#!/usr/bin/env bash
# The check of the suite's commands (declared-commands.sh) against copies of
# the suite and what it sources, each changed as a developer might: each
# change must fail the check with its finding, and the files as they are
# must pass it. Exits 77 (skipped) when the check skips.
#   tests/kernel/declared-commands_test.sh
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
check=$repo/tests/kernel/declared-commands.sh
copy=$(mktemp -d) || exit 1
trap 'rm -rf "$copy"' EXIT

out=$("$check" "$repo" 2>&1)
case $? in
0) ;;
77) echo "$out"; exit 77 ;;
*) echo "$out"; echo "FAIL: the suite as it is" >&2; exit 1 ;;
esac

# FILE | sed's script on it | what the check must say.
cases=(
  "tests/kernel/guest-suite.sh|s/ stat tr grep/ tr grep/|:[0-9]*: stat is called, and not in SUITE_COMMANDS"
  "tests/kernel/guest-suite.sh|/^step_drain() {/a\\  uptime >/dev/null|guest-suite.sh:[0-9]*: uptime is called"
  "tests/kernel/guest-suite.sh|/^step_drain() {/a\\  timeout -k 1 5 uptime|uptime is called"
  "tests/kernel/guest-suite.sh|/^step_drain() {/a\\  taskset -c 1 env -i A=1 uptime|uptime is called"
  "tests/kernel/guest-suite.sh|/^step_drain() {/a\\  /usr/bin/uptime|/usr/bin/uptime is run, and not in SUITE_FILES"
  "tests/kernel/guest-suite.sh|s/bash env timeout/bash env/|: timeout is called"
  "tests/kernel/guest-suite.sh|s/ nproc rm/ rm/|support/polling.sh:[0-9]*: nproc is called"
  "tests/kernel/guest-suite.sh|s/ rm bpftool)/ rm)/|support/common.sh:[0-9]*: bpftool is called"
  "tests/kernel/guest-suite.sh|s/^SUITE_IF_THERE=(dpkg)/SUITE_IF_THERE=()/|support/common.sh:[0-9]*: dpkg is called"
  "tests/kernel/guest-suite.sh|s/ rm bpftool)/ rm bpftool readlink)/|readlink is in SUITE_COMMANDS, and nothing calls it"
  "tests/kernel/guest-suite.sh|s/^SUITE_SOURCES=(tests\/kernel support /SUITE_SOURCES=(tests\/kernel /|support/common.sh: sourced by the suite, and in none of SUITE_SOURCES"
  "support/polling.sh|/^is_polling() {/a\\  uptime|support/polling.sh:[0-9]*: uptime is called"
  "support/common.sh|/^snapshot() {/a\\  uptime|support/common.sh:[0-9]*: uptime is called"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r file script want <<<"$c"
  rm -rf "$copy/repo" && mkdir -p "$copy/repo/tests/kernel" "$copy/repo/support" &&
    cp "$repo/tests/kernel/guest-suite.sh" "$copy/repo/tests/kernel/" &&
    cp "$repo/support/common.sh" "$repo/support/polling.sh" "$copy/repo/support/" || exit 1
  sed -i -e "$script" "$copy/repo/$file" || exit 1
  if cmp -s "$repo/$file" "$copy/repo/$file"; then
    echo "FAIL: $file: '$script' changes nothing" >&2
    failed=1
    continue
  fi
  if out=$("$check" "$copy/repo" 2>&1) || ! grep -q -- "$want" <<<"$out"; then
    echo "FAIL: $file with '$script': the check must say '$want'; it said:" >&2
    echo "$out" >&2
    failed=1
  fi
done
# A command of a function that the suite never reaches is not its own.
rm -rf "$copy/repo" && mkdir -p "$copy/repo/tests/kernel" "$copy/repo/support" &&
  cp "$repo/tests/kernel/guest-suite.sh" "$copy/repo/tests/kernel/" &&
  cp "$repo/support/common.sh" "$repo/support/polling.sh" "$copy/repo/support/" || exit 1
printf 'never_called() { uptime; }\n' >>"$copy/repo/support/common.sh"
out=$("$check" "$copy/repo" 2>&1) ||
  { echo "FAIL: a command of a function the suite never calls counts: $out" >&2; failed=1; }
[ "$failed" = 0 ] && echo "declared-commands.sh: ${#cases[@]} changes found, the suite as it is passes"
exit "$failed"
