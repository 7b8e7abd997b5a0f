#!/usr/bin/env bash
# Bad registry input: keys beyond the platform's limits imported into a
# running machine (512 levels below \REGISTRY taken and deleted again, 513
# and 15,000 levels and a 256-character name refused), and the registry's
# database removed or replaced while the machine runs, emptied, removed or
# damaged behind its first page between two starts.  Each must end in a
# refusal with a clear status or message, the machine alive and serving
# (an open and a listing answer as before), every refused change in the
# machine's log, nothing stored that was not acknowledged, and a start that
# refuses a database it cannot trust until told to begin afresh.  Where the
# script may mount (root), a machine on a 3 MiB file system fills it: every
# change that did not fit must be refused and logged, the machine serving,
# and the next start must find exactly the acknowledged ones.
# Usage: scripts/badregistry.sh [--preset P | --bin DIR]
#   --preset P      build preset P (debug, the default, asan or tsan); --bin DIR
#                   takes the programs from DIR instead
# Exit status 0 when everything held, 1 when something did not, 2 on usage or
# setup errors.  One line per fault and a summary go to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
PROG=badregistry
. scripts/machine-lib.sh

while [ $# -gt 0 ]; do
  take_option "$@" || die_usage "unknown argument: $1"
  shift "$TAKEN"
done

take_bin "$bin" "$preset"
make_work

cases=0 faults=0
fault() { faults=$((faults + 1)); echo "case $cases ($1): $2"; }
DB="$STATE/registry.db"
PARAMETERS='SYSTEM\CurrentControlSet\Services\Gorvane\Parameters'
KEY='SOFTWARE\BadRegistry'

# The machine serves: an open through the driver and a listing answer.
check_serving() {
  local name="$1" out
  out="$(timeout 20 "$STANDIN" open '\\srv\docs\a.txt' 2>&1)" || true
  [ "$out" = '0x00000000 STATUS_SUCCESS 0 \??\UNC\srv\docs\a.txt' ] || fault "$name" "standin open: $out"
  out="$(timeout 20 "$VELFO" /q 2>&1)" || true
  [ "${out##*$'\n'}" = "Completed filter query" ] || fault "$name" "Velfo /q: ${out//$'\n'/ | }"
}

# A .reg file of one key LEVELS levels below \REGISTRY (HKLM\SOFTWARE is 2).
deep_reg() {
  local levels="$1" file="$2" path='HKEY_LOCAL_MACHINE\SOFTWARE' i
  for ((i = 3; i <= levels; i++)); do path+='\d'; done
  printf 'Windows Registry Editor Version 5.00\n\n[%s]\n"V"=dword:00000001\n' "$path" >"$file"
}

# import NAME FILE EXPECT: imports FILE, which must succeed (EXPECT 0) or be
# refused with the status EXPECT, the machine serving after it.
import() {
  local name="$1" file="$2" expect="$3" out status=0
  cases=$((cases + 1))
  out="$(timeout 60 "$STANDIN" reg import "$file" 2>&1)" || status=$?
  if [ "$expect" = 0 ]; then
    [ "$status" -eq 0 ] || fault "$name" "the import was refused: ${out//$'\n'/ | }"
  else
    [ "$status" -eq 1 ] && [[ "$out" == *"$expect"* ]] || fault "$name" "exit $status, expected a refusal with $expect: ${out//$'\n'/ | }"
    timeout 20 "$STANDIN" reg query 'SOFTWARE\d' >/dev/null 2>&1 && fault "$name" "a part of the refused import is stored"
  fi
  check_serving "$name"
}

t0=$SECONDS

# --- Keys beyond the platform's limits --------------------------------------------

launch_machine
deep_reg 512 "$WORK/deep512.reg"
import "512 levels" "$WORK/deep512.reg" 0
deepest="SOFTWARE$(for ((i = 3; i <= 512; i++)); do printf '\\d'; done)"
out="$(timeout 20 "$STANDIN" reg query "$deepest" V 2>&1)" || true
[ "$out" = "V REG_DWORD 1" ] || fault "512 levels" "the deepest value: $out"
printf 'Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\d]\n' >"$WORK/delete.reg"
import "512 levels deleted" "$WORK/delete.reg" 0
timeout 20 "$STANDIN" reg query 'SOFTWARE\d' >/dev/null 2>&1 && fault "512 levels deleted" "the tree is still there"
deep_reg 513 "$WORK/deep513.reg"
import "513 levels" "$WORK/deep513.reg" 0xC0000106
deep_reg 15000 "$WORK/deep15000.reg"
import "15,000 levels" "$WORK/deep15000.reg" 0xC0000106
import "15,000 levels deleted" "$WORK/delete.reg" 0
cases=$((cases + 1))
out="$(timeout 20 "$STANDIN" reg set "SOFTWARE\\$(printf 'n%.0s' $(seq 256))" V REG_DWORD 1 2>&1)" && fault "a 256-character name" "reg set took it"
[[ "$out" == *0xC0000106* ]] || fault "a 256-character name" "reg set: $out"
grep -q ": 0xC0000106 STATUS_NAME_TOO_LONG (a key more than 512 levels below \\\\REGISTRY)" "$WORK/machine.log" ||
  fault "the log" "no line for the refused deep key"
grep -q "value 'V': 0xC0000106 STATUS_NAME_TOO_LONG (a key name of 256 characters, more than 255)" "$WORK/machine.log" ||
  fault "the log" "no line for the refused long name"

# --- The database removed, then replaced, while the machine runs ----------------------

for how in removed replaced; do
  cases=$((cases + 1))
  timeout 20 "$STANDIN" reg set "$KEY" Before REG_DWORD 1 >/dev/null || fault "$how" "reg set before"
  if [ "$how" = removed ]; then
    rm -f "$DB"
  else
    cp "$DB" "$WORK/copy.db"
    mv "$WORK/copy.db" "$DB"
  fi
  out="$(timeout 20 "$STANDIN" reg set "$KEY" After REG_DWORD 2 2>&1)" && fault "$how" "reg set took a change"
  [[ "$out" == *": 0xC000014D STATUS_REGISTRY_IO_FAILED" ]] || fault "$how" "reg set: $out"
  out="$(timeout 20 "$VELFO" /s '\srv\gone' '\??\C:\cache\docs' 2 2>&1)" || true
  grep -q "the registry refused a change of .*BadRegistry, value 'After': 0xC000014D STATUS_REGISTRY_IO_FAILED (the database $DB " "$WORK/machine.log" ||
    fault "$how" "no log line for the refused change"
  grep -q "Parameters, value 'Velformation': 0xC000014D STATUS_REGISTRY_IO_FAILED (the database $DB " "$WORK/machine.log" ||
    fault "$how" "no log line for the driver's refused save"
  out="$(timeout 20 "$STANDIN" reg query "$KEY" 2>&1)" || true
  [[ "$out" == *"Before REG_DWORD 1"* && "$out" != *After* ]] || fault "$how" "reg query: ${out//$'\n'/ | }"
  timeout 20 "$VELFO" /r '\srv\gone' >/dev/null 2>&1 || true
  check_serving "$how"
  stop_machine || fault "$how" "standin stop: ${stop_report//$'\n'/ | }"
  if [ "$how" = removed ]; then
    out="$(timeout 60 "$STANDIN" start 2>&1)" && fault "$how" "a start began again with an empty registry"
    [[ "$out" == *"the registry database $DB is missing or empty"*"--new-registry"* ]] || fault "$how" "start: $out"
    launch_machine --new-registry
  else
    # The copy put in place is a good database: the machine starts on it.
    launch_machine
  fi
done

# --- Between two starts: emptied, removed, damaged -----------------------------------

for how in emptied removed damaged; do
  cases=$((cases + 1))
  for ((i = 0; i < 40; i++)); do
    timeout 20 "$STANDIN" reg set "$KEY\\K$i" V REG_BINARY "$(printf 'a%.0s' $(seq 6000))" >/dev/null || fault "$how" "reg set $i"
  done
  stop_machine || fault "$how" "standin stop: ${stop_report//$'\n'/ | }"
  case "$how" in
    emptied) : >"$DB"; rm -f "$DB-wal" "$DB-shm"; want="is missing or empty" ;;
    removed) rm -f "$DB" "$DB-wal" "$DB-shm"; want="is missing or empty" ;;
    damaged) printf '\245%.0s' $(seq 32768) | dd of="$DB" bs=1 seek=32776 conv=notrunc status=none; want="is damaged" ;;
  esac
  sum="$( { cksum <"$DB"; } 2>/dev/null || true)"
  out="$(timeout 60 "$STANDIN" start 2>&1)" && fault "$how" "the machine started"
  [[ "$out" == *"the registry database $DB $want"* ]] || fault "$how" "start: $out"
  [ "$( { cksum <"$DB"; } 2>/dev/null || true)" = "$sum" ] || fault "$how" "the refused start changed the database"
  if [ "$how" = damaged ]; then
    out="$(timeout 60 "$STANDIN" start --new-registry 2>&1)" && fault "$how" "--new-registry started on a damaged database"
    mv "$DB" "$WORK/damaged.db"
  fi
  launch_machine --new-registry
  check_serving "$how"
done

stop_machine || fault end "standin stop: ${stop_report//$'\n'/ | }"

# --- A small file system, filled ---------------------------------------------------------

small="$WORK/small"
mkdir -p "$small"
small_cases="no small file system (mount refused)"
if mount -t tmpfs -o size=3m,mode=0700 none "$small" 2>/dev/null; then
  trap 'umount -l "$small" 2>/dev/null || true; machine_lib_cleanup' EXIT
  small_cases="a full file system"
  export STANDIN_STATE="$small/state"
  STATE="$STANDIN_STATE"
  DB="$STATE/registry.db"
  launch_machine
  cases=$((cases + 1))
  value="$(printf '5%.0s' $(seq 60000))"
  acked=0 refusal=""
  for ((i = 0; i < 200; i++)); do
    if ! refusal="$(timeout 20 "$STANDIN" reg set "$KEY" "V$i" REG_BINARY "$value" 2>&1)"; then break; fi
    acked=$((acked + 1))
  done
  [ "$acked" -gt 0 ] && [ "$acked" -lt 200 ] || fault "full" "$acked values before the disk was full"
  [[ "$refusal" == *": 0xC000014D STATUS_REGISTRY_IO_FAILED" ]] || fault "full" "the refusal: $refusal"
  grep -q "value 'V$acked': 0xC000014D STATUS_REGISTRY_IO_FAILED (the disk is full)" "$WORK/machine.log" || fault "full" "no log line for the refused change"
  check_serving "full"
  stop_machine || fault "full" "standin stop: ${stop_report//$'\n'/ | }"
  launch_machine
  out="$(timeout 20 "$STANDIN" reg query "$KEY" 2>&1)" || true
  stored="$(grep -c '^V[0-9]* REG_BINARY' <<<"$out" || true)"
  [ "$stored" -eq "$acked" ] || fault "full" "$stored values stored after a restart, $acked acknowledged"
  [[ "$out" != *"V$acked "* ]] || fault "full" "a refused value is stored"
  stop_machine || fault "small" "standin stop: ${stop_report//$'\n'/ | }"
  umount "$small" || fault "small" "umount"
  small_cases="a file system full after $acked values"
fi

reports="$(sanitizer_reports)"
[ -z "$reports" ] || fault end "the machine's log: ${reports//$'\n'/ | }"

printf 'badregistry: %s: %d cases (keys of 512, 513 and 15,000 levels, a 256-character name, the database removed, replaced, emptied and damaged, %s), %d faults, %d s\n' \
  "$(basename "$(dirname "$BIN")")" "$cases" "$small_cases" "$faults" $((SECONDS - t0))
[ "$faults" -eq 0 ]
