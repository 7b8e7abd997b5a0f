#!/usr/bin/env bash
# The stop of the driver beside clients that keep asking: `standin driver
# stop` timed alone and while six processes poll `standin status` in a loop,
# with 40,000 persistent entries stored (loaded at the driver's start).
# Usage: scripts/stop_bench.sh [--entries N] [--pollers N] [--runs N] [--limit S] [BUILD_DIR]
#   --entries N  stored entries (default 40000)
#   --pollers N  polling processes (default 6)
#   --runs N     stops timed each way, median reported (default 3)
#   --limit S    a stop beside the pollers still waiting after S seconds
#                (default 120) has its pollers ended and counts as S
#   BUILD_DIR    default build/release
set -euo pipefail
cd "$(dirname "$0")/.."

entries=40000
pollers=6
runs=3
limit=120
build=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --entries|--pollers|--runs|--limit)
      [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]{0,6}$ ]] || { echo "stop_bench.sh: $1 needs a number" >&2; exit 2; }
      declare "${1#--}=$2"; shift 2 ;;
    -*) echo "stop_bench.sh: unknown option: $1" >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
bin="$build/bin"
[ -x "$bin/standin" ] || { echo "stop_bench.sh: no $bin/standin (build the release preset first)" >&2; exit 2; }
STANDIN="$bin/standin"

work="$(mktemp -d)"
export STANDIN_STATE="$work/state"
poll_pids=()
stop_pollers() {
  local pid
  for pid in "${poll_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${poll_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  poll_pids=()
}
cleanup() { stop_pollers; "$STANDIN" stop >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# A .reg file whose Velformation value holds N persistent entries.
python3 scripts/stored_reg.py "$entries" "$work/stored.reg"

"$STANDIN" start >/dev/null
"$STANDIN" reg import --restart-driver "$work/stored.reg" >/dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# time_stop: one `standin driver stop` in milliseconds, after a start.
time_stop() {
  local t0 t1
  t0=${EPOCHREALTIME/./}
  "$STANDIN" driver stop >/dev/null
  t1=${EPOCHREALTIME/./}
  "$STANDIN" driver start >/dev/null
  awk -v d=$((t1 - t0)) 'BEGIN { printf "%.3f\n", d / 1000 }'
}

alone=()
for ((i = 0; i < runs; i++)); do alone+=("$(time_stop)"); done

# busy_stop: one stop beside the pollers, in milliseconds, into $result; at the
# limit the pollers are ended and the limit is what counts.
limited=0
busy_stop() {
  local t0 t1 stop_pid
  t0=${EPOCHREALTIME/./}
  "$STANDIN" driver stop >/dev/null &
  stop_pid=$!
  while kill -0 "$stop_pid" 2>/dev/null; do
    if [ $(( ${EPOCHREALTIME/./} - t0 )) -ge $((limit * 1000000)) ]; then
      limited=$((limited + 1))
      stop_pollers
      break
    fi
    sleep 0.01
  done
  wait "$stop_pid"
  t1=${EPOCHREALTIME/./}
  [ $((t1 - t0)) -lt $((limit * 1000000)) ] || t1=$((t0 + limit * 1000000))
  stop_pollers
  "$STANDIN" driver start >/dev/null
  result="$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.3f", d / 1000 }')"
}

busy=()
for ((i = 0; i < runs; i++)); do
  for ((p = 0; p < pollers; p++)); do
    ( while :; do "$STANDIN" status >/dev/null 2>&1 || true; done ) &
    poll_pids+=($!)
  done
  sleep 1
  busy_stop
  busy+=("$result")
done

a="$(printf '%s\n' "${alone[@]}" | median)"
b="$(printf '%s\n' "${busy[@]}" | median)"
printf 'driver stop, %d stored, alone:              %10.3f ms (median of %d)\n' "$entries" "$a" "$runs"
printf 'driver stop, %d stored, %d pollers of status: %10.3f ms (median of %d)\n' "$entries" "$pollers" "$b" "$runs"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio: %.1fx\n", b / a }'
[ "$limited" -eq 0 ] || echo "stops that reached the limit of $limit s (their pollers ended): $limited of $runs"

