#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks: create_bench (the create
# path), save_bench (one save of the persistent entries) and admin_bench.sh
# (Velfo end to end against a machine), then prints each figure against its
# target and plots the create cost (scripts/bench_report.py), and counts the
# create path's and the start's instructions under callgrind
# (scripts/create_instructions.py).  Everything lands in build/release/bench/.
# See docs/performance.md.
# Usage: scripts/bench.sh [--quick | --instructions]
#   --quick         each benchmark once, briefly, small tables for Velfo and
#                   worst cases of 1,000 entries instead of 16,000 (CI); no
#                   instruction counts
#   --instructions  the instruction counts alone
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
instructions=1
timed=1
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1; instructions=0 ;;
    --instructions) timed=0 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option: $arg" >&2; exit 2 ;;
  esac
done

scripts/deps.sh --bench
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target create_bench save_bench standin_machine Velfo Gorvane
out=build/release/bench
mkdir -p "$out"
if [ "$timed" -eq 0 ]; then
  exec scripts/create_instructions.py --jobs 6 build/release
fi

if [ "$quick" -eq 1 ]; then
  flags=(--benchmark_min_time=0.0001)
  admin=(--quick)
  export GORVANE_BENCH_WORST=1000
else
  flags=(--benchmark_repetitions=3 --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true)
  admin=()
fi
build/release/bin/create_bench "${flags[@]}" --benchmark_out="$out/create.json" --benchmark_out_format=json
build/release/bin/save_bench "${flags[@]}" --benchmark_out="$out/save.json" --benchmark_out_format=json
scripts/bench_report.py "$out/create.json" "$out/save.json" "$out"
scripts/admin_bench.sh "${admin[@]}" build/release | tee "$out/admin.txt"
if [ "$instructions" -eq 1 ]; then
  scripts/create_instructions.py --jobs 6 build/release
fi
