#!/usr/bin/env bash
# Runs shellcheck, at severity warning and up, over every shell script
# tracked in git: those whose first line runs bash or sh, and the
# sourced libraries, which name their shell in a "shellcheck shell="
# directive among their leading comments. It follows what they source, from
# the repository root or from the script's own directory, so that a script
# is checked with the functions and variables its libraries give it.
# Prints each finding and fails on any; exits 77 (skipped) when shellcheck
# or git is missing or the sources are not a git checkout.
#   tests/shellcheck.sh
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

command -v shellcheck >/dev/null ||
  { echo "skipped: shellcheck not found; install shellcheck" >&2; exit 77; }
command -v git >/dev/null ||
  { echo "skipped: git not found, which lists the tracked scripts" >&2; exit 77; }
cd "$repo" || exit 1
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || {
  echo "skipped: $repo is not a git checkout, which lists the scripts" >&2
  exit 77
}

# is_shell FILE: FILE is a shell script, by its first line or, for a
# library without one, by a shell= directive before its first command.
is_shell() {
  awk '
    NR == 1 && /^#![ \t]*(\/usr)?\/bin\/(env[ \t]+)?(ba|da|k)?sh([ \t]|$)/ { found = 1; exit }
    /^[ \t]*#[ \t]*shellcheck[ \t].*shell=/ { found = 1; exit }
    !/^[ \t]*(#|$)/ { exit }
    END { exit !found }' "$1"
}

scripts=()
while IFS= read -r -d '' f; do
  # A symlink's target is checked under its own name.
  if [ -f "$f" ] && [ ! -L "$f" ] && is_shell "$f"; then
    scripts+=("$f")
  fi
done < <(git ls-files -z)
[ ${#scripts[@]} -gt 0 ] || { echo "no shell scripts found in $repo" >&2; exit 1; }

# --norc: the same findings whatever .shellcheckrc the user has. A source
# that cannot be followed is only a note (SC1090, SC1091), but then what it
# defines goes unchecked: those fail too.
check() { shellcheck --norc -x -P SCRIPTDIR -P "$repo" -f gcc "$@" "${scripts[@]}"; }
if ! check -S warning || ! check -S info -i SC1090,SC1091; then
  echo "shellcheck found the above in ${#scripts[@]} scripts" >&2
  exit 1
fi
echo "shellcheck: ${#scripts[@]} scripts clean"
