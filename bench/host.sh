#!/usr/bin/env bash
# Runs the per-record benchmarks of a build made with
# -DPROCWATCH_BENCHMARKS=ON, and prints each figure next to its floor (the
# same system calls made bare), then the rows of ROWS_FILE, measured
# elsewhere, as figure|value|floor|ratio. Times on a shared machine drift,
# so the ratios, measured side by side in one run, are what to read.
#   bench/host.sh BUILD_DIR [ROWS_FILE]
#
# BENCH_REPETITIONS: repetitions per benchmark, median kept (default 20).
# BENCH_CALLGRIND=0: skip the instruction counts (done if valgrind is there).
set -euo pipefail
build=$(cd "${1:?usage: bench/host.sh BUILD_DIR [ROWS_FILE]}" && pwd)
extra_rows=${2:-}
repetitions=${BENCH_REPETITIONS:-20}

bench="$build/bench/per_record"
if [ ! -x "$bench" ]; then
  echo "$bench was not built: configure with -DPROCWATCH_BENCHMARKS=ON" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Many short repetitions, randomly interleaved, spread each benchmark over
# the whole run, so that drift of the machine hits a figure and its floor
# alike; five long ones gave ratios that moved by 0.3 from run to run here.
if ! "$bench" --benchmark_repetitions="$repetitions" \
  --benchmark_min_time=0.05 \
  --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_format=json >"$work/times.json" 2>"$work/times.log"; then
  cat "$work/times.log" >&2
  echo "benchmark run failed" >&2
  exit 1
fi

# Instructions per record in user space, which do not drift; system calls
# count as one instruction here, so this shows what the code itself adds.
cases=(live zombie gone growth_8B growth_1KiB growth_64KiB_1000args
  growth_64KiB_1arg growth_128KiB)
iterations=100
if [ "${BENCH_CALLGRIND:-1}" != 0 ] && command -v valgrind >/dev/null &&
  command -v callgrind_annotate >/dev/null; then
  for c in "${cases[@]}"; do
    if ! PER_RECORD_ITERATIONS=$iterations valgrind --tool=callgrind \
      --callgrind-out-file="$work/$c.cg" --collect-atstart=no \
      --toggle-collect='*measure_print*' --toggle-collect='*measure_floor*' \
      "$bench" --benchmark_filter="^$c(/floor)?/" \
      --benchmark_format=json >"$work/$c.cg.json" 2>"$work/$c.cg.log"; then
      cat "$work/$c.cg.log" >&2
      echo "callgrind run of $c failed" >&2
      exit 1
    fi
    callgrind_annotate --inclusive=yes --threshold=100 "$work/$c.cg" >"$work/$c.cg.txt"
  done
fi

python3 - "$work" "$iterations" "$extra_rows" "${cases[@]}" <<'EOF'
import json, os, re, sys

work, iterations, extra = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cases = sys.argv[4:]

with open(os.path.join(work, "times.json")) as f:
    runs = json.load(f)["benchmarks"]
failed = [r["run_name"] for r in runs if r.get("error_occurred")]
if failed:
    sys.exit("benchmarks failed: " + ", ".join(sorted(set(failed))))
median = {r["run_name"]: r["cpu_time"] for r in runs
          if r.get("aggregate_name") == "median"}
assert all(r.get("time_unit") == "ns" for r in runs), "times not in ns"


def instructions(case):
    """Ir per iteration of measure_print and measure_floor, or None."""
    path = os.path.join(work, case + ".cg.txt")
    if not os.path.exists(path):
        return None
    found = {}
    with open(path) as f:
        for line in f:
            # The function list comes first; later "=>" lines are calls.
            m = re.match(r"\s*([\d,]+) \([\d. ]+%\)\s+[^=\s]*:"
                         r"\(anonymous namespace\)::measure_(print|floor)\(",
                         line)
            if m and m.group(2) not in found:
                found[m.group(2)] = int(m.group(1).replace(",", "")) / iterations
    return found.get("print"), found.get("floor")


rows = []


def row(figure, value, floor, fmt="{:.0f}"):
    ratio = "{:.2f}".format(value / floor) if floor else "-"
    rows.append((figure, fmt.format(value), fmt.format(floor), ratio))


labels = {
    "live": "per record, live",
    "zombie": "per record, zombie",
    "gone": "per record, gone pid",
    "growth_8B": "growth: first arg 8 B",
    "growth_64KiB_1000args": "growth: first arg 64 KiB + 1000 args",
    "growth_64KiB_1arg": "growth: first arg 64 KiB + 1 arg",
    "growth_1KiB": "growth: first arg 1 KiB",
    "growth_128KiB": "growth: first arg 128 KiB",
}
for case in cases:
    row(labels[case] + " (ns)", median[case], median[case + "/floor"])
big, small = "growth_64KiB_1000args", "growth_8B"
row("growth 64KiB/8B", median[big] / median[small],
    median[big + "/floor"] / median[small + "/floor"], "{:.2f}")
big, small = "growth_128KiB", "growth_1KiB"
row("growth 128KiB/1KiB", median[big] / median[small],
    median[big + "/floor"] / median[small + "/floor"], "{:.2f}")
many, one = "growth_64KiB_1000args", "growth_64KiB_1arg"
row("1000 args/1 arg after 64 KiB", median[many] / median[one],
    median[many + "/floor"] / median[one + "/floor"], "{:.2f}")
for case in cases:
    counts = instructions(case)
    if counts and None not in counts:
        row(labels[case] + " (user Ir)", *counts)

# Rows measured elsewhere (the real-kernel part), as figure|value|floor|ratio.
if extra:
    with open(extra) as f:
        rows += [tuple(line.rstrip("\n").split("|")) for line in f if line.strip()]

header = ("figure", "value", "floor", "ratio")
widths = [max(len(r[i]) for r in rows + [header]) for i in range(4)]
for r in [header] + rows:
    print("  ".join([r[0].ljust(widths[0])] +
                    [c.rjust(w) for c, w in zip(r[1:], widths[1:])]))
EOF
