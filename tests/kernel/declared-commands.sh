#!/usr/bin/env bash
# Checks, on the host, that the real-kernel suite names in SUITE_COMMANDS
# (or SUITE_IF_THERE) every command that it and what it sources call, and
# calls every command it names: a guest that suspends has only those
# (tests/part copies them), so a command left out would pass on the other
# guests and fail late on that one. Reads tests/kernel/guest-suite.sh and
# what it sources with shfmt's parser. A command is the literal first word
# of a simple command that is no function or builtin, or a literal word that
# exec, command, env, timeout, taskset, stdbuf, nice, nohup, setsid or xargs
# run; one with a "/" must be in SUITE_FILES. Of a sourced file, what counts
# is what runs as it is sourced and the functions called from code that
# counts; of the suite, all of it, as it calls its steps by a computed name.
# A command the suite runs from a variable (stdbuf, through an array) counts
# as called where a literal word of an array names it.
#   tests/kernel/declared-commands.sh [REPO]
# REPO: the repository to read, this one by default. Prints each finding and
# fails on any; exits 77 (skipped) when shfmt or jq is missing.
set -uo pipefail
repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd) || exit 1
suite=tests/kernel/guest-suite.sh

for tool in shfmt jq; do
  command -v "$tool" >/dev/null ||
    { echo "skipped: $tool not found, which reads the suite; install $tool" >&2; exit 77; }
done

# facts FILE: what FILE does, as lines of fields apart by the unit separator: "def FUNCTION", "call
# SCOPE NAME LINE", "source SCOPE PATH LINE" (PATH from the repository's
# top) and "array SCOPE VARIABLE WORD", where SCOPE is the function the
# code is in, or "" for the file's own code.
facts() {
  shfmt -ln bash --to-json <"$repo/$1" | jq -r '
    def lit: if (.Parts | length) == 1 and
                (.Parts[0].Type == "Lit" or .Parts[0].Type == "SglQuoted")
             then .Parts[0].Value else null end;
    def wrappers: "exec", "command", "env", "timeout", "taskset", "stdbuf",
                  "nice", "nohup", "setsid", "xargs";
    # The options of each that take a value, and the words it takes
    # before the command: timeout its duration, taskset its CPUs.
    def valued: {exec: ["-a"], timeout: ["-k", "-s"], env: ["-u", "-C", "-S"],
                 stdbuf: ["-i", "-o", "-e"], nice: ["-n"],
                 xargs: ["-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s"]};
    def positional: {timeout: 1, taskset: 1};
    # The words from the command on that wrapper $n runs, given the words
    # after it.
    def after($n; $pos):
      if length == 0 then empty
      elif (.[0] | type) == "string" and (.[0] | startswith("-")) then
        if (.[0] | IN(valued[$n][]?)) then .[2:] else .[1:] end | after($n; $pos)
      elif $n == "env" and (.[0] | type) == "string" and (.[0] | contains("="))
      then .[1:] | after($n; $pos)
      elif $pos > 0 then .[1:] | after($n; $pos - 1)
      else . end;
    # The commands that a simple command of these words runs by a literal
    # name (null for a word that is not literal).
    def names:
      if length == 0 or .[0] == null then empty
      else .[0],
        (.[0] as $n | select($n | IN(wrappers))
         | .[1:] | after($n; positional[$n] // 0) | names)
      end;
    def walk($scope):
      if type == "object" then
        if .Type == "FuncDecl" then
          .Name.Value as $f | ["def", $f], (.Body | walk($f))
        else
          (if .Type == "CallExpr" then
             .Pos.Line as $line
             | ([.Args[]? | lit] | names | ["call", $scope, ., $line]),
               (if ([.Args[]? | lit][0] // "") | IN(".", "source") then
                  .Args[1] | select(.Parts[0].Type != "Lit")
                  | ["source", $scope,
                     ([.. | objects | select(.Type == "Lit") | .Value] | join("")),
                     $line]
                else empty end),
               (.Assigns[]? | select(.Array) | .Name.Value as $n
                | .Array.Elems[]? | .Value | lit | select(. != null)
                | ["array", $scope, $n, .])
           else empty end),
          (.[] | walk($scope))
        end
      elif type == "array" then .[] | walk($scope)
      else empty end;
    walk("") | map(tostring) | join("\u001f")'
}

declare -A defined=() reachable=() called=() declared=() files=()
findings=0
finding() { echo "$*" >&2; findings=$((findings + 1)); }

# The suite and what it sources, each file once; its code all counts, and
# of the others, what runs as they are sourced.
queue=("$suite") all=()
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]} queue=("${queue[@]:1}")
  [ -z "${files[$file]:-}" ] || continue
  [ -f "$repo/$file" ] || { finding "$file: no such file, which the suite sources"; continue; }
  files[$file]=$(facts "$file") || { finding "$file: shfmt cannot read it"; continue; }
  all+=("$file")
  reachable["$file:"]=1
  while IFS=$'\x1f' read -r kind scope what line; do
    case $kind in
    def) defined[$scope]=$file ;;
    source) queue+=("${what#/}") ;;
    esac
  done <<<"${files[$file]}"
done
while IFS=$'\x1f' read -r kind scope _; do
  [ "$kind" != def ] || reachable["$suite:$scope"]=1
done <<<"${files[$suite]}"

# The functions that code that counts calls count too, until none is added.
grown=1
while [ -n "$grown" ]; do
  grown=
  for file in "${all[@]}"; do
    while IFS=$'\x1f' read -r kind scope what _; do
      [ "$kind" = call ] && [ -n "${reachable["$file:$scope"]:-}" ] &&
        [ -n "${defined[$what]:-}" ] || continue
      [ -z "${reachable["${defined[$what]}:$what"]:-}" ] || continue
      reachable["${defined[$what]}:$what"]=1
      grown=1
    done <<<"${files[$file]}"
  done
done

# What the suite names, from its own assignments.
while IFS=$'\x1f' read -r kind scope var word; do
  [ "$kind" = array ] && [ -z "$scope" ] || continue
  case $var in SUITE_COMMANDS | SUITE_IF_THERE | SUITE_FILES | SUITE_SOURCES)
    declared[$var:$word]=1 ;;
  esac
done <<<"${files[$suite]}"

builtins=" $(compgen -b | tr '\n' ' ') $(compgen -k | tr '\n' ' ') "
for file in "${all[@]}"; do
  covered=
  for key in "${!declared[@]}"; do
    case $key in SUITE_SOURCES:*)
      src=${key#SUITE_SOURCES:}
      [ "$file" != "$src" ] && [[ $file != "$src"/* ]] || covered=1 ;;
    esac
  done
  [ -n "$covered" ] || finding "$file: sourced by the suite, and in none of SUITE_SOURCES"
  while IFS=$'\x1f' read -r kind scope what line; do
    [ -n "${reachable["$file:$scope"]:-}" ] || continue
    case $kind in
    array) [[ $what == SUITE_* ]] || called[$line]=1 ;;
    call)
      called[$what]=1
      [ -z "${defined[$what]:-}" ] || continue
      [[ $builtins != *" $what "* ]] || continue
      case $what in
      */*) [ -n "${declared["SUITE_FILES:$what"]:-}" ] ||
        finding "$file:$line: $what is run, and not in SUITE_FILES of $suite" ;;
      *) [ -n "${declared["SUITE_COMMANDS:$what"]:-}${declared["SUITE_IF_THERE:$what"]:-}" ] ||
        finding "$file:$line: $what is called, and not in SUITE_COMMANDS of $suite" ;;
      esac
      ;;
    esac
  done <<<"${files[$file]}"
done

# Those that run the suite: its first line.
read -r shebang <"$repo/$suite"
for word in ${shebang#\#!}; do called[${word##*/}]=1; done
for key in "${!declared[@]}"; do
  case $key in SUITE_COMMANDS:* | SUITE_IF_THERE:*)
    [ -n "${called[${key#*:}]:-}" ] ||
      finding "$suite: ${key#*:} is in ${key%%:*}, and nothing calls it" ;;
  esac
done

if [ "$findings" -gt 0 ]; then
  echo "$suite: $findings findings in the commands it names; see SUITE_COMMANDS there" >&2
  exit 1
fi
echo "$suite: every command it calls named, in ${#all[@]} files"
