#!/usr/bin/env bash
# The administrator's path end to end: Velfo against a stand-in machine on a
# fresh state directory, every command timed as a whole process from this
# shell, in turn with `cat` of a small file (A B A B ...), medians and the
# median of the pairwise ratios.  Persistent adds are timed when the table
# holds 1,000, 2,000, 4,000 and 10,000 entries (it is filled with persistent
# adds on the way), with a listing of the whole table at each size; then a
# driver start (`standin driver start`) with 5,000 and 50,000 stored entries,
# imported as a .reg file.
# Usage: scripts/admin_bench.sh [--quick] [BUILD_DIR]   (default build/release)
#   --quick  small tables and few runs, to show that it works (CI)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
build=build/release
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "admin_bench.sh: unknown option: $arg" >&2; exit 2 ;;
    *) build="$arg" ;;
  esac
done
bin="$build/bin"
for program in standin Velfo; do
  [ -x "$bin/$program" ] || { echo "admin_bench.sh: no $bin/$program (build the release preset first)" >&2; exit 2; }
done

if [ "$quick" -eq 1 ]; then sizes=(10 20); stored=(50 500); runs=3; else sizes=(1000 2000 4000 10000); stored=(5000 50000); runs=15; fi

work="$(mktemp -d)"
export STANDIN_STATE="$work/state"
cleanup() { "$bin/standin" stop >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
printf 'x\n' >"$work/small.txt"
"$bin/standin" start

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# pair LABEL COMMAND...: runs COMMAND and `cat` in turn $runs times; COMMAND
# may contain @N@, replaced by the run's number (so each add is a new entry).
entry=0
pair() {
  local label="$1"; shift
  local a=() b=() ratios=() i t0 t1 t2 args
  for ((i = 0; i < runs; i++)); do
    args=("${@//@N@/$entry}")
    entry=$((entry + 1))
    t0=${EPOCHREALTIME/./}
    "${args[@]}" >/dev/null
    t1=${EPOCHREALTIME/./}
    cat "$work/small.txt" >/dev/null
    t2=${EPOCHREALTIME/./}
    a+=($((t1 - t0))); b+=($((t2 - t1)))
    ratios+=("$(awk -v x=$((t1 - t0)) -v y=$((t2 - t1)) 'BEGIN { printf "%.3f", x / y }')")
  done
  printf '%-28s %9.3f ms  cat %7.3f ms  ratio %6.2f\n' "$label" \
    "$(printf '%s\n' "${a[@]}" | median | awk '{ print $1 / 1000 }')" \
    "$(printf '%s\n' "${b[@]}" | median | awk '{ print $1 / 1000 }')" \
    "$(printf '%s\n' "${ratios[@]}" | median)"
}

fill_to() {
  while [ "$entry" -lt "$1" ]; do
    "$bin/Velfo" /s "\\fill\\share$entry" '\??\C:\cache\docs' 3 >/dev/null
    entry=$((entry + 1))
  done
}

echo "machine: $(nproc) processors, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
pair "Velfo /q (empty table)" "$bin/Velfo" /q
pair "Velfo /s (not persistent)" "$bin/Velfo" /s '\srv\docs@N@' '\??\C:\cache\docs' 1
pair "Velfo /q (few entries)" "$bin/Velfo" /q
# The adds above were not persistent; remove them so the table holds only
# the persistent entries counted below.
for ((i = 0; i < entry; i++)); do "$bin/Velfo" /r "\\srv\\docs$i" >/dev/null; done
entry=0
for size in "${sizes[@]}"; do
  fill_to "$size"
  pair "Velfo /s persistent at $size" "$bin/Velfo" /s '\fill\share@N@' '\??\C:\cache\docs' 3
  # A listing adds nothing: its runs must not count as entries.
  listed_at=$entry
  pair "Velfo /q of $entry entries" "$bin/Velfo" /q
  entry=$listed_at
done
echo "listed: $("$bin/Velfo" /q | wc -l) lines"

# A .reg file whose Velformation value holds N persistent entries
# (\STORED\SHARE00000 and on, 80 bytes each), as regedit writes it.
stored_reg() { python3 scripts/stored_reg.py "$1" "$2"; }

# The start alone, timed as a whole `standin driver start`, median of 5.
start_times=()
for n in "${stored[@]}"; do
  "$bin/standin" driver stop >/dev/null
  stored_reg "$n" "$work/stored.reg"
  "$bin/standin" reg import "$work/stored.reg" >/dev/null
  times=()
  for ((i = 0; i < 5; i++)); do
    "$bin/standin" driver stop >/dev/null 2>&1 || true
    t0=${EPOCHREALTIME/./}
    "$bin/standin" driver start >/dev/null
    t1=${EPOCHREALTIME/./}
    times+=($((t1 - t0)))
  done
  ms="$(printf '%s\n' "${times[@]}" | median | awk '{ print $1 / 1000 }')"
  start_times+=("$ms")
  loaded="$("$bin/Velfo" /q | wc -l)"
  printf '%-28s %9.3f ms  (%s lines listed)\n' "driver start, $n stored" "$ms" "$loaded"
done
awk -v a="${start_times[0]}" -v b="${start_times[1]}" -v x="${stored[0]}" -v y="${stored[1]}" \
  'BEGIN { printf "driver start, %d against %d stored: %.2fx\n", y, x, b / a }'
