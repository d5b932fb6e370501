# shellcheck shell=bash
# The journal collector of the systemd scenario on this machine's root:
# systemd-journal-remote on the loopback, which the guest reaches at
# 10.0.2.2 through QEMU's user network. Sourced by tests/part.

# start_collector KEEP: starts the collector into KEEP.collector (shared
# with the guest for the checks) on a free port, as other guests'
# collectors may run beside this one: collector_dir and collector_port.
# When the guest asks (collector.kill in KEEP), the collector is down for
# 30 s, then back, and the times go to collector.killed and collector.back.
start_collector() {
  local keep try remote=/lib/systemd/systemd-journal-remote
  [ -x "$remote" ] || { echo "no $remote: install systemd-journal-remote" >&2; return 1; }
  keep=$(realpath -m "$1")
  collector_dir=$keep.collector
  rm -rf "$collector_dir" && mkdir -p "$collector_dir" || return 1
  for ((try = 0; try < 20; try++)); do
    collector_port=$((20000 + RANDOM % 40000))
    collector_listening && continue
    collect && break
    kill "$(cat "$collector_dir.pid")" 2>/dev/null
    collector_port=
  done
  [ -n "$collector_port" ] ||
    { echo "the collector did not start; see $collector_dir.log" >&2; return 1; }
  local parent=$BASHPID
  # A run before this one in the same build left its own, which the guest's
  # directory keeps until in_guest empties it, after this starts.
  rm -f "$keep/collector.kill" "$keep/collector.killed" "$keep/collector.back"
  (
    until [ -e "$keep/collector.kill" ]; do
      kill -0 "$parent" 2>/dev/null || exit 0
      sleep 0.2
    done
    kill "$(cat "$collector_dir.pid")"
    date +%s.%N >"$keep/collector.killed"
    sleep 30
    collect && date +%s.%N >"$keep/collector.back"
    while kill -0 "$parent" 2>/dev/null; do sleep 1; done
  ) &
  collector_supervisor=$!
}

stop_collector() {
  kill "$collector_supervisor" 2>/dev/null
  kill "$(cat "$collector_dir.pid")" 2>/dev/null
  wait
}

collector_listening() { ss -Hltn "sport = :$collector_port" | grep -q .; }

# collect: starts the collector on $collector_port; fails unless it listens
# within 5 s. Its pid goes to $collector_dir.pid.
collect() {
  local i
  /lib/systemd/systemd-journal-remote --listen-http="127.0.0.1:$collector_port" \
    --output="$collector_dir/" 2>>"$collector_dir.log" &
  echo $! >"$collector_dir.pid"
  for ((i = 0; i < 50; i++)); do
    collector_listening && return 0
    kill -0 "$(cat "$collector_dir.pid")" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
