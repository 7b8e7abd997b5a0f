#!/usr/bin/env bash
# Malformed traffic on the driver's port: a raw client of the port's socket
# (tests/tools/port_traffic.cpp) sends the malformed kinds it lists (short
# and empty packets, lengths that overflow, records past the end, odd name
# lengths, bad SIDs, commands 0, 5 and 0xFFFFFFFF, zero, tiny and huge reply
# buffers, clients killed before, during and after a request, ...), each
# with the answer it must get, and then N random messages mutated from
# well-formed requests, every reply checked for its shape.  Afterwards the
# machine must still serve Velfo and opens, its memory must have settled,
# and neither the driver's stop nor the machine's may report a leak.
# Usage: scripts/porttraffic.sh [-n MESSAGES] [--seed N] [--preset P | --bin DIR]
#   -n, --messages N  random messages (default 20000, at most 10000000)
#   --seed N          seed of the random messages
#   --preset P        build preset P (debug, the default, asan or tsan) and take
#                     its programs; --bin DIR takes them from DIR instead
# Exit status 0 when everything held, 1 when something did not, 2 on usage
# or setup errors.  The client's lines and a summary go to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
PROG=porttraffic
. scripts/machine-lib.sh
SEEDED=1

messages=20000
while [ $# -gt 0 ]; do
  case "$1" in
    -n|--messages)
      [ $# -ge 2 ] || die_usage "$1 needs a number"
      [[ "$2" =~ ^[0-9]{1,8}$ ]] && [ "$2" -le 10000000 ] || die_usage "not a number of messages: $2"
      messages="$2"; shift 2 ;;
    *) take_option "$@" || die_usage "unknown argument: $1"; shift "$TAKEN" ;;
  esac
done

take_bin "$bin" "$preset"
[ -x "$BIN/port_traffic" ] || { echo "porttraffic.sh: $BIN/port_traffic is missing" >&2; exit 2; }
[ -n "$seed" ] || seed=$(( $(date +%s) % 1000000 ))
make_work
# ASan holds freed blocks back in a quarantine of 256 MiB by default, which
# would read as growth here; a smaller one still catches late uses.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16}"

launch_machine
faults=0
fault() { faults=$((faults + 1)); echo "fault: $*"; }

set +e
"$BIN/port_traffic" --random "$messages" --seed "$seed" --pid "$machine_pid" | tee "$WORK/traffic.out"
client_status=${PIPESTATUS[0]}
set -e
case "$client_status" in
  0) ;;
  1) faults=$((faults + 1)) ;;
  *) fault "port_traffic exited with status $client_status" ;;
esac

# Settled: what the second half of the random messages left is within
# 10% + 1 MiB of what the first half left.
read -r half all < <(sed -n 's/.* \([0-9]*\) kB after half the random messages, \([0-9]*\) kB after all$/\1 \2/p' "$WORK/traffic.out")
if [ -z "${half:-}" ] || [ "$all" -gt $((half + half / 10 + 1024)) ]; then
  fault "the machine's memory did not settle: ${half:-?} kB after half the messages, ${all:-?} kB after all"
fi

# The machine still serves: an empty listing, an add, a redirected open.
out="$(timeout 20 "$VELFO" /q 2>&1)" || true
[ "$out" = "Completed filter query" ] || fault "Velfo /q afterwards: ${out//$'\n'/ | }"
out="$(timeout 20 "$VELFO" /s '\srv\docs' '\??\C:\cache\docs' 1 2>&1)" || true
[ "${out##*$'\n'}" = 'Successfully set filter \srv\docs' ] || fault "Velfo /s afterwards: ${out//$'\n'/ | }"
out="$(timeout 20 "$STANDIN" open '\\srv\docs\a.txt' 2>&1)" || true
[ "$out" = '0x00000000 STATUS_SUCCESS 1 \??\C:\CACHE\DOCS\a.txt' ] || fault "standin open afterwards: $out"
out="$(timeout 20 "$VELFO" /r '\srv\docs' 2>&1)" || true
[ "$out" = 'Successfully removed filter \srv\docs' ] || fault "Velfo /r afterwards: $out"

out="$(timeout 60 "$STANDIN" driver stop 2>&1)" || fault "standin driver stop: ${out//$'\n'/ | }"
stop_machine || fault "standin stop: ${stop_report//$'\n'/ | }"
reports="$(sanitizer_reports)"
[ -z "$reports" ] || fault "the machine's log: ${reports//$'\n'/ | }"

printf 'porttraffic: seed %d, %s: %d faults\n' "$seed" "$(basename "$(dirname "$BIN")")" "$faults"
[ "$faults" -eq 0 ]
