#!/usr/bin/env bash
# Bad stored values: puts crafted and random bad Velformation values (chains
# cut short, wrong types, empty and huge lengths, bad SIDs, offsets that step
# into a record or past the data, refused records, duplicates, trailing
# bytes) and bad FilterMode values (wrong types and sizes) into the machine's
# registry, each loaded at a driver start.  After each start the driver must
# be loaded, its stop must report no leak, a listing must end with well-formed
# lines and, for a crafted value, hold the entries that the loader's stops
# leave; a bad FilterMode must leave the fallback off.  At the end the machine
# must still serve and its stop must report no leak.
# Usage: scripts/badvalues.sh [-n RANDOM] [--seed N] [--preset P | --bin DIR]
#   -n, --random N  random values besides the crafted ones (default 128)
#   --seed N        seed of the random values
#   --preset P      build preset P (debug, the default, asan or tsan); --bin DIR
#                   takes the programs from DIR instead
# Exit status 0 when everything held, 1 when something did not, 2 on usage or
# setup errors.  One line per fault and a summary go to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
PROG=badvalues
. scripts/machine-lib.sh
SEEDED=1

nrandom=128
while [ $# -gt 0 ]; do
  case "$1" in
    -n|--random)
      [ $# -ge 2 ] || die_usage "$1 needs a number"
      [[ "$2" =~ ^[0-9]{1,5}$ ]] || die_usage "not a number of values: $2"
      nrandom="$2"; shift 2 ;;
    *) take_option "$@" || die_usage "unknown argument: $1"; shift "$TAKEN" ;;
  esac
done

take_bin "$bin" "$preset"
[ -n "$seed" ] || seed=$(( $(date +%s) % 1000000 ))
RANDOM=$seed
make_work
launch_machine

faults=0 values=0 loaded_total=0
fault() { faults=$((faults + 1)); echo "value $values ($1): $2"; }

ALICE_SID=""
while read -r name _ text; do [ "$name" = alice ] && ALICE_SID="$text"; done < <(timeout 20 "$STANDIN" account list)
[ -n "$ALICE_SID" ] || fail_setup "the machine has no account alice"

# --- Building values in hexadecimal ---------------------------------------------

u16() { printf '%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
utf16() { local s="$1" i; for ((i = 0; i < ${#s}; i++)); do printf '%02x00' "'${s:i:1}"; done; }
zeros() { local i; for ((i = 0; i < $1; i++)); do printf '00'; done; }
# The binary SID of S-1-5-21-a-b-c-RID, from its text.
sid_hex() {
  local rest subs x
  IFS=- read -r _ _ _ rest <<<"$1"
  IFS=- read -r -a subs <<<"$rest"
  printf '01%02x000000000005' "${#subs[@]}"
  for x in "${subs[@]}"; do printf '%02x%02x%02x%02x' $((x & 255)) $((x >> 8 & 255)) $((x >> 16 & 255)) $((x >> 24 & 255)); done
}
ALICE="$(sid_hex "$ALICE_SID")"

# record NEXT FLAGS FILTERHEX REPARSEHEX SIDHEX [FL RL SL]: one record, padded;
# NEXT "p" is its padded size; the lengths default to the parts' own.
record() {
  local next="$1" flags="$2" f="$3" r="$4" s="$5"
  local fl="${6:-$(( ${#f} / 2 ))}" rl="${7:-$(( ${#r} / 2 ))}" sl="${8:-$(( ${#s} / 2 ))}"
  local data=$(( (${#f} + ${#r} + ${#s}) / 2 ))
  local padded=$(( (data + 19) & ~7 ))
  [ "$next" = p ] && next=$padded
  printf '%s%s%s%s%s%s%s%s%s' "$(u16 "$next")" "$(u16 "$flags")" "$(u16 "$fl")" "$(u16 "$rl")" "$(u16 "$sl")" \
    "$f" "$r" "$s" "$(zeros $((padded - 10 - data)))"
}

F1="$(utf16 '\SRV\DOCS')"; R1="$(utf16 '\??\C:\CACHE\DOCS')"
F2="$(utf16 '\SRV\HOME\ALICE')"; R2="$(utf16 '\??\C:\CACHE\HOME\ALICE')"
F3="$(utf16 '\BACKUP\DOCS')"; R3="$(utf16 '\DEVICE\MUP\SRV\DOCS')"
ONE="$(record 0 2 "$F1" "$R1" "")"
TWO="$(record p 2 "$F1" "$R1" "")$(record 0 6 "$F2" "$R2" "$ALICE")"
THREE="$(record p 3 "$F1" "$R1" "")$(record p 6 "$F2" "$R2" "$ALICE")$(record 0 2 "$F3" "$R3" "")"

# --- One value at a driver start ---------------------------------------------------

LISTING_LINE='^Reparse Information: Reparse from .* to .* Flags: 0000000[0-7] SID: (No SID|S-1-(0x[0-9A-Fa-f]+|[0-9]+)(-[0-9]+)*)$'

# try NAME TYPE DATA EXPECT: sets Velformation (TYPE REG_BINARY, REG_DWORD,
# REG_SZ; DATA "" for an empty value), restarts the driver and checks it.
# EXPECT is the number of entries the listing must hold, "-" when the value
# leaves that to the loader's own refusals, or "too-long" for a record that
# a listing page cannot hold.
try() {
  local name="$1" type="$2" data="$3" expect="$4" out listing count bad
  values=$((values + 1))
  out="$(timeout 20 "$STANDIN" reg set "$PARAMETERS" Velformation "$type" "$data" 2>&1)" || { fault "$name" "standin reg set: $out"; return; }
  restart_and_check "$name" "$expect" "$data"
}

restart_and_check() {
  local name="$1" expect="$2" data="$3" out listing count bad
  out="$(timeout 60 "$STANDIN" driver stop 2>&1)" || fault "$name" "standin driver stop: ${out//$'\n'/ | }"
  out="$(timeout 60 "$STANDIN" driver start 2>&1)" || { fault "$name" "standin driver start: ${out//$'\n'/ | }"; return; }
  out="$(timeout 20 "$STANDIN" status 2>&1)" || true
  [[ "$out" == *"driver Gorvane loaded"* ]] || { fault "$name" "the driver is not loaded: ${out//$'\n'/ | }"; return; }
  listing="$(timeout 10 "$VELFO" /q 2>&1 | head -n 100000)" || true
  if [ "$expect" = too-long ]; then
    # Velfo lists into 4,096-byte pages; a longer record cannot be listed.
    [ "$listing" = "Failed to query for filter list Error 800705AA" ] || fault "$name" "listing: ${listing:0:200}"
    return
  fi
  if [ "${listing##*$'\n'}" != "Completed filter query" ]; then
    fault "$name" "the listing did not end: $(tail -n 2 <<<"$listing" | tr '\n' '|'); the value: ${data:0:200}"
    return
  fi
  # The names of a random value may hold any unit, a line break too; those
  # of the crafted ones are printable.
  if [ "$expect" != - ]; then
    bad="$(grep -v -E "$LISTING_LINE" <<<"$listing" | grep -v -x 'Completed filter query' || true)"
    [ -z "$bad" ] || fault "$name" "listing lines of a bad shape: ${bad:0:200}"
  fi
  count=$(grep -c '^Reparse Information' <<<"$listing" || true)
  loaded_total=$((loaded_total + count))
  if [ "$expect" != - ] && [ "$count" -ne "$expect" ]; then
    fault "$name" "$count entries loaded, the loader's stops leave $expect"
  fi
}

# --- Crafted values --------------------------------------------------------------

t0=$SECONDS
try "one record" REG_BINARY "$ONE" 1
try "three records" REG_BINARY "$THREE" 3
try "empty REG_BINARY" REG_BINARY "" 0
try "REG_DWORD" REG_DWORD 7 0
try "REG_SZ" REG_SZ 'not a chain' 0
try "one byte" REG_BINARY 02 0
try "half a header" REG_BINARY 0000020012 0
try "a header alone, names announced" REG_BINARY "$(u16 0)$(u16 2)$(u16 20)$(u16 30)$(u16 0)" 0
try "second record cut in its data" REG_BINARY "${TWO:0:$(( ${#TWO} - 2 * 10 ))}" 1
try "second record cut in its header" REG_BINARY "${TWO:0:$(( 2 * (${#ONE} / 2 + 8) ))}" 1
try "second record's padding cut" REG_BINARY "${TWO:0:$(( ${#TWO} - 4 ))}" 2
try "name lengths 0xFFFF" REG_BINARY "$(record 0 2 "$F1" "$R1" "" 65535 65535 65535)" 0
try "lengths summing above 65516" REG_BINARY "$(record 0 2 "$F1" "$R1" "" 32768 32748 14)" 0
try "next offset past the data" REG_BINARY "$(record 4096 2 "$F1" "$R1" "")$(record 0 2 "$F3" "$R3" "")" 1
try "next offset 0xFFFF" REG_BINARY "$(record 65535 2 "$F1" "$R1" "")$(record 0 2 "$F3" "$R3" "")" 1
try "next offset 2, into the record" REG_BINARY "$(record 2 2 "$F1" "$R1" "")$(record 0 2 "$F3" "$R3" "")" -
try "next offset 12, not a multiple of 8" REG_BINARY "$(record 12 2 "$F1" "$R1" "")$(record 0 2 "$F3" "$R3" "")" -
try "next offset 8 on a 16-byte record" REG_BINARY "$(record 8 2 "$F1" "" "")$(record 0 2 "$F3" "$R3" "")" -
try "per-user record without a SID second" REG_BINARY "$(record p 2 "$F1" "$R1" "")$(record p 6 "$F2" "$R2" "")$(record 0 2 "$F3" "$R3" "")" 1
try "SID of 15 sub-authorities in 28 bytes" REG_BINARY "$(record 0 6 "$F2" "$R2" "010f${ALICE:4}")" -
try "SID of revision 255" REG_BINARY "$(record 0 6 "$F2" "$R2" "ff${ALICE:2}")" -
try "SID length 3" REG_BINARY "$(record 0 6 "$F2" "$R2" "010000")" -
try "SID length 28, SID of 12 bytes" REG_BINARY "$(record 0 6 "$F2" "$R2" "010100000000000515000000$(zeros 16)")" -
try "odd filter name length" REG_BINARY "$(record 0 2 "${F1}00" "$R1" "" 19)" -
try "odd reparse name length" REG_BINARY "$(record 0 2 "$F1" "${R1}00" "" "" 35)" -
try "record without the persistent flag" REG_BINARY "$(record 0 1 "$F1" "$R1" "")" 1
try "flags 0xFFFA (no per-user bit)" REG_BINARY "$(record 0 65530 "$F1" "$R1" "")" 1
try "flags 0xFFFF (per-user, no SID)" REG_BINARY "$(record 0 65535 "$F1" "$R1" "")" 0
try "the same entry twice" REG_BINARY "$(record p 2 "$F1" "$R1" "")$(record 0 3 "$F1" "$R1" "")" 1
try "per-user and general with one SID" REG_BINARY "$(record p 6 "$F2" "$R2" "$ALICE")$(record 0 2 "$F2" "$R2" "$ALICE")" 1
try "trailing bytes after the last record" REG_BINARY "${ONE}ffffffffffffffff0102030405060708" 1
try "names beyond ASCII" REG_BINARY "$(record 0 2 "${F1}5c00c400a303" "$R1" "")" 1
try "a zero unit in the reparse name" REG_BINARY "$(record 0 2 "$F1" "${R1}00005800" "")" 1
try "an empty reparse name" REG_BINARY "$(record 0 2 "$F1" "" "")" 1
many=""
for ((i = 0; i < 199; i++)); do many+="$(record p 2 "$(utf16 "\\SRV\\DOCS\\D$i")" "$R1" "")"; done
many+="$(record 0 2 "$(utf16 '\SRV\DOCS\LAST')" "$R1" "")"
try "200 records, several listing pages" REG_BINARY "$many" 200
long="$(for ((i = 0; i < 200; i++)); do printf '4100420043004400450046004700'; done)"
try "a record of 2,856 bytes" REG_BINARY "$(record 0 2 "$(utf16 '\SRV\DOCS\')$long" "$R1" "")" 1
long="$(for ((i = 0; i < 5; i++)); do printf '%s' "$long"; done)"
try "a record of 14,056 bytes" REG_BINARY "$(record 0 2 "$(utf16 '\SRV\DOCS\')$long" "$R1" "")" too-long
crafted=$values

# --- FilterMode ---------------------------------------------------------------------
#
# With one deferred entry stored and srv down, an open of \\srv\docs\a.txt is
# redirected by the fallback only when FilterMode is a REG_DWORD with bit 0
# set; a value of any other type or size is not taken.

filtermode() {
  local name="$1" type="$2" data="$3" fallback="$4" out want
  values=$((values + 1))
  out="$(timeout 20 "$STANDIN" reg set "$PARAMETERS" FilterMode "$type" "$data" 2>&1)" || { fault "$name" "standin reg set: $out"; return; }
  restart_and_check "FilterMode $name" 1 "$data"
  timeout 20 "$STANDIN" server srv down >/dev/null 2>&1 || true
  out="$(timeout 20 "$STANDIN" open '\\srv\docs\a.txt' 2>&1)" || true
  timeout 20 "$STANDIN" server srv up >/dev/null 2>&1 || true
  if [ "$fallback" -eq 1 ]; then want='0x00000000 STATUS_SUCCESS 1 \??\C:\CACHE\DOCS\a.txt'; else want='0xC00000BE STATUS_BAD_NETWORK_PATH 0 \??\UNC\srv\docs\a.txt'; fi
  [ "$out" = "$want" ] || fault "FilterMode $name" "open with srv down: '$out', expected '$want'"
}

timeout 20 "$STANDIN" reg set "$PARAMETERS" Velformation REG_BINARY "$(record 0 2 "$F1" "$R1" "")" >/dev/null
filtermode "REG_DWORD 1" REG_DWORD 1 1
filtermode "REG_DWORD 0xFFFFFFFF" REG_DWORD 4294967295 1
filtermode "REG_DWORD 2" REG_DWORD 2 0
filtermode "REG_BINARY 01000000" REG_BINARY 01000000 0
filtermode "REG_BINARY of 8 bytes" REG_BINARY 0100000001000000 0
filtermode "REG_BINARY of 1 byte" REG_BINARY 01 0
filtermode "empty REG_BINARY" REG_BINARY "" 0
filtermode "REG_BINARY of 4096 bytes" REG_BINARY "$(for ((i = 0; i < 1024; i++)); do printf 01000000; done)" 0
filtermode "REG_SZ 1" REG_SZ 1 0
filtermode "long REG_SZ" REG_SZ "$(printf '%0500d' 1)" 0
filtermode "REG_DWORD 3 again" REG_DWORD 3 1
timeout 20 "$STANDIN" reg delete "$PARAMETERS" FilterMode >/dev/null

# --- Random values ---------------------------------------------------------------------
#
# One to four well-formed records, then up to four mutations: a byte set at
# random, a length field set at random or off by one or two, the value cut or
# lengthened.  Filter names are never empty in the records as built.  (No
# $RANDOM inside a command substitution: a subshell draws from a seed of its
# own, and the run would not repeat.)

names=('\SRV\DOCS' '\SRV\HOME\ALICE' '\BACKUP\DOCS\X' '\FILESERVER\PUBLIC')
for ((v = 0; v < nrandom; v++)); do
  n=$((1 + RANDOM % 4)) hex=""
  for ((k = 0; k < n; k++)); do
    sid=""; flags=$((2 | RANDOM % 2))
    if [ $((RANDOM % 3)) -eq 0 ]; then sid="$ALICE"; flags=$((flags | 4)); fi
    next=p; [ "$k" -eq $((n - 1)) ] && next=0
    pick="${names[RANDOM % 4]}$k"
    hex+="$(record "$next" "$flags" "$(utf16 "$pick")" "$R1" "$sid")"
  done
  for ((m = RANDOM % 5; m > 0; m--)); do
    size=$(( ${#hex} / 2 ))
    [ "$size" -gt 0 ] || break
    case $((RANDOM % 5)) in
      0|1) at=$((RANDOM % size)); printf -v byte '%02x' $((RANDOM % 256)); hex="${hex:0:2*at}$byte${hex:2*at+2}" ;;
      2) at=$(( (RANDOM % size) & ~1 )); [ $((at + 2)) -le "$size" ] || at=0
         val=$(( RANDOM % 2 ? RANDOM * 2 % 65536 : (16#${hex:2*at+2:2}${hex:2*at:2} + RANDOM % 5 - 2) & 65535 ))
         printf -v byte '%02x%02x' $((val & 255)) $((val >> 8)); hex="${hex:0:2*at}$byte${hex:2*at+4}" ;;
      3) hex="${hex:0:2*(RANDOM % size)}" ;;
      4) for ((i = RANDOM % 24; i > 0; i--)); do printf -v byte '%02x' $((RANDOM % 256)); hex+="$byte"; done ;;
    esac
  done
  try "random $v" REG_BINARY "$hex" -
done

# --- The end --------------------------------------------------------------------------

timeout 20 "$STANDIN" reg delete "$PARAMETERS" Velformation >/dev/null 2>&1 || true
restart_and_check "none stored" 0 ""
out="$(timeout 20 "$VELFO" /s '\srv\docs' '\??\C:\cache\docs' 1 2>&1)" || true
[ "${out##*$'\n'}" = 'Successfully set filter \srv\docs' ] || fault end "Velfo /s: ${out//$'\n'/ | }"
out="$(timeout 20 "$STANDIN" open '\\srv\docs\a.txt' 2>&1)" || true
[ "$out" = '0x00000000 STATUS_SUCCESS 1 \??\C:\CACHE\DOCS\a.txt' ] || fault end "standin open: $out"
stop_machine || fault end "standin stop: ${stop_report//$'\n'/ | }"
reports="$(sanitizer_reports)"
[ -z "$reports" ] || fault end "the machine's log: ${reports//$'\n'/ | }"

printf 'badvalues: seed %d, %s: %d values each loaded at a driver start (%d crafted Velformation, %d FilterMode, %d random), %d entries loaded in all, %d faults, %d s\n' \
  "$seed" "$(basename "$(dirname "$BIN")")" "$values" "$crafted" 11 "$nrandom" "$loaded_total" "$faults" $((SECONDS - t0))
[ "$faults" -eq 0 ]
