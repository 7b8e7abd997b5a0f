#!/usr/bin/env bash
# A large import: generates a .reg file of N values (1000 to a key, names
# "v000" to "v999", DWORD data; 10^6 values make 22,045,038 bytes, 21 MiB),
# imports it into a machine started under an optional address-space limit,
# and prints the machine's peak resident memory before and after with the
# import's answer.  Without a limit the import must succeed; with one it may
# be refused, but then with one line that gives its reason, and the machine
# must go on serving (a value set and read back, an open) and stop without a
# leak either way.
# Usage: scripts/bigimport.sh [-n VALUES] [-l MIB] [--preset P | --bin DIR]
#   -n, --values N  values in the file (default 1000000)
#   -l, --limit M   start the machine under an address-space limit of M MiB
#                   (ulimit -v); not with the sanitizers' presets
#   --preset P      build preset P (debug, the default, asan or tsan); --bin DIR
#                   takes the programs from DIR instead
# Exit status 0 when everything held, 1 when something did not, 2 on usage or
# setup errors.  One line per fault and a summary go to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
PROG=bigimport
. scripts/machine-lib.sh

nvalues=1000000
limit_mib=""
while [ $# -gt 0 ]; do
  case "$1" in
    -n|--values)
      [ $# -ge 2 ] || die_usage "$1 needs a number"
      [[ "$2" =~ ^[0-9]{1,7}$ ]] && [ "$2" -ge 1 ] || die_usage "not a number of values: $2"
      nvalues="$2"; shift 2 ;;
    -l|--limit)
      [ $# -ge 2 ] || die_usage "$1 needs a size in MiB"
      [[ "$2" =~ ^[0-9]{2,6}$ ]] || die_usage "not a size in MiB: $2"
      limit_mib="$2"; shift 2 ;;
    *) take_option "$@" || die_usage "unknown argument: $1"; shift "$TAKEN" ;;
  esac
done

take_bin "$bin" "$preset"
make_work

faults=0
fault() { faults=$((faults + 1)); echo "$PROG: $*"; }

file="$WORK/big.reg"
awk -v n="$nvalues" 'BEGIN {
  print "Windows Registry Editor Version 5.00\n"
  for (i = 0; i < n; i++) {
    if (i % 1000 == 0) printf "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BigImport\\K%03d]\n", i / 1000
    printf "\"v%03d\"=dword:%08x\n", i % 1000, i
  }
}' >"$file"
bytes=$(stat -c %s "$file")

if [ -n "$limit_mib" ]; then
  ( ulimit -v $((limit_mib * 1024)); exec "$STANDIN" start --foreground --no-driver ) \
    </dev/null >>"$WORK/machine.log" 2>&1 &
else
  "$STANDIN" start --foreground --no-driver </dev/null >>"$WORK/machine.log" 2>&1 &
fi
machine_pid=$!
for i in $(seq 1 300); do
  timeout 10 "$STANDIN" status >/dev/null 2>&1 && break
  kill -0 "$machine_pid" 2>/dev/null || fail_setup "the machine stopped while starting"
  [ "$i" -lt 300 ] || fail_setup "the machine did not become ready in 15 s"
  sleep 0.05
done

before=$(status_field VmHWM)
start_ns=$(date +%s%N)
status=0
answer="$(timeout 600 "$STANDIN" reg import "$file" 2>&1)" || status=$?
seconds=$(( ($(date +%s%N) - start_ns) / 1000000 ))
after=$(status_field VmHWM)
kill -0 "$machine_pid" 2>/dev/null || fault "the machine died in the import: $(tail -n 3 "$WORK/machine.log")"

if [ "$status" -eq 0 ]; then
  last=$(printf 'v%03d' $(((nvalues - 1) % 1000)))
  key=$(printf 'HKLM\\SOFTWARE\\BigImport\\K%03d' $(((nvalues - 1) / 1000)))
  got="$(timeout 20 "$STANDIN" reg query "$key" "$last" 2>&1)" || true
  [ "$got" = "$last REG_DWORD $((nvalues - 1))" ] || fault "the last value reads back as: $got"
  result="imported"
elif [ "$status" -eq 1 ] && [ -n "$limit_mib" ] && [ "$(printf '%s\n' "$answer" | wc -l)" -eq 1 ] &&
     [[ "$answer" == *"nothing was imported" ]]; then
  timeout 20 "$STANDIN" reg query 'HKLM\SOFTWARE\BigImport' >/dev/null 2>&1 &&
    fault "a refused import left its keys behind"
  result="refused: $answer"
else
  fault "the import answered $status: $answer"
  result="failed"
fi

if kill -0 "$machine_pid" 2>/dev/null; then
  timeout 20 "$STANDIN" reg set 'HKLM\SOFTWARE\BigImportProbe' After REG_DWORD 5 >/dev/null 2>&1 ||
    fault "the machine refused a value after the import"
  got="$(timeout 20 "$STANDIN" reg query 'HKLM\SOFTWARE\BigImportProbe' After 2>&1)" || true
  [ "$got" = "After REG_DWORD 5" ] || fault "the value set after the import reads back as: $got"
  got="$(timeout 20 "$STANDIN" open '\\srv\docs\a.txt' 2>&1)" || true
  [ "$got" = '0x00000000 STATUS_SUCCESS 0 \??\UNC\srv\docs\a.txt' ] || fault "an open after the import answered: $got"
  stop_machine || fault "the stop reported: $stop_report"
fi

echo "$PROG: $nvalues values, $bytes bytes${limit_mib:+, limit $limit_mib MiB}: $result in $seconds ms;" \
  "machine peak RSS $before kB before, $after kB after; $faults faults"
[ "$faults" -eq 0 ]
