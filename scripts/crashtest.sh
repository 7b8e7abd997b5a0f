#!/usr/bin/env bash
# The crash test: kills the stand-in machine with SIGKILL at random moments
# while Velfo adds, updates and removes entries, starts it again, and checks
# after every start that the stored Velformation value is a whole, valid chain
# that loads whole and holds exactly what the acknowledged requests left.
# Usage: scripts/crashtest.sh [-n KILLS] [--seed N] [--bin DIR] [--ignore-flush]
#   -n, --kills KILLS  how many kills (default 100)
#   --seed N           seed of the requests and kill delays (the kill moments
#                      still fall where the timing of the run puts them)
#   --bin DIR          take standin, Velfo and Gorvane.so from DIR instead of
#                      building the debug preset into build/debug/bin
#   --ignore-flush     run the machine with its test switch that makes the
#                      driver's flush write nothing, and expect acknowledged
#                      changes lost (the registry writes back lazily)
# Exit status 0 when every check held, 1 when one did not, 2 on usage or setup
# errors.  With --ignore-flush, 0 when changes were lost and no value was
# torn or loaded in part, 1 otherwise.  One line per fault and a summary go
# to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

die_usage() { echo "crashtest.sh: $*" >&2; echo "Try 'scripts/crashtest.sh --help'." >&2; exit 2; }

kills=100
seed=""
bin=""
ignore_flush=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -n|--kills)
      [ $# -ge 2 ] || die_usage "$1 needs a number"
      [[ "$2" =~ ^[1-9][0-9]{0,5}$ ]] || die_usage "not a number of kills: $2"
      kills="$2"; shift 2 ;;
    --seed)
      [ $# -ge 2 ] || die_usage "$1 needs a number"
      [[ "$2" =~ ^[0-9]{1,9}$ ]] || die_usage "not a seed: $2"
      seed="$2"; shift 2 ;;
    --bin)
      [ $# -ge 2 ] || die_usage "$1 needs a directory"
      bin="$2"; shift 2 ;;
    --ignore-flush) ignore_flush=1; shift ;;
    *) die_usage "unknown argument: $1" ;;
  esac
done

if [ -z "$bin" ]; then
  scripts/deps.sh
  cmake --preset debug >/dev/null
  cmake --build --preset debug -j "$(nproc)" >/dev/null
  bin="$PWD/build/debug/bin"
fi
[ -d "$bin" ] || { echo "crashtest.sh: no such directory: $bin" >&2; exit 2; }
bin="$(cd "$bin" && pwd)"
for program in standin Velfo; do
  [ -x "$bin/$program" ] || { echo "crashtest.sh: $bin/$program is missing" >&2; exit 2; }
done
STANDIN="$bin/standin"
VELFO="$bin/Velfo"

[ -n "$seed" ] || seed=$(( $(date +%s) % 1000000 ))
RANDOM=$seed

# Everything this run makes lives in one directory of its own: the machine's
# state directory, the machine's log, the request lists and their logs.
work="$(mktemp -d "${TMPDIR:-/tmp}/gorvane-crash.XXXXXX")"
state="$work/state"
export STANDIN_STATE="$state"
# Background jobs get process groups of their own, so that a stream of
# requests can be ended together with the Velfo it runs.
set -m
machine_pid=""
stream_pid=""

cleanup() {
  set +e
  if [ -n "$stream_pid" ]; then kill -KILL -- "-$stream_pid" 2>/dev/null; wait "$stream_pid" 2>/dev/null; fi
  if [ -n "$machine_pid" ]; then kill -KILL "$machine_pid" 2>/dev/null; wait "$machine_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

fail_setup() { echo "crashtest.sh: $*" >&2; [ -f "$work/machine.log" ] && tail -n 20 "$work/machine.log" >&2; exit 2; }

PARAMETERS='SYSTEM\CurrentControlSet\Services\Gorvane\Parameters'
started=0
boot_kills=0

# Starts the machine in the foreground of a child of ours (so that we know its
# pid and reap it) and waits until it answers on its control socket.
start_options=()
[ "$ignore_flush" -eq 1 ] && start_options=(--ignore-flush)
launch_machine() {
  "$STANDIN" start --foreground "${start_options[@]}" </dev/null >>"$work/machine.log" 2>&1 &
  machine_pid=$!
  started=$((started + 1))
}

wait_ready() {
  local i
  for i in $(seq 1 300); do
    if timeout 10 "$STANDIN" status >/dev/null 2>&1; then return 0; fi
    kill -0 "$machine_pid" 2>/dev/null || fail_setup "the machine stopped while starting"
    sleep 0.05
  done
  fail_setup "the machine did not become ready in 15 s"
}

kill_machine() {
  kill -KILL "$machine_pid" 2>/dev/null || true
  wait "$machine_pid" 2>/dev/null || true
  machine_pid=""
}

# Starts the machine again; now and then it is also killed once while it
# boots and loads the stored entries, which must not change them.
restart_machine() {
  if [ $((RANDOM % 8)) -eq 0 ]; then
    launch_machine
    sleep "$(printf '0.%03d' $((RANDOM % 60)))"
    kill_machine
    boot_kills=$((boot_kills + 1))
  fi
  launch_machine
  wait_ready
}

# --- The accounts' SIDs, as the chain stores them and as Velfo prints them --

declare -A sid_text sid_hex
sid_to_hex() {
  local rest rev auth out x
  IFS=- read -r _ rev auth rest <<<"$1"
  local -a subs
  IFS=- read -r -a subs <<<"$rest"
  out="$(printf '%02x%02x%012x' "$rev" "${#subs[@]}" "$auth")"
  for x in "${subs[@]}"; do
    out+="$(printf '%02x%02x%02x%02x' $((x & 255)) $((x >> 8 & 255)) $((x >> 16 & 255)) $((x >> 24 & 255)))"
  done
  printf '%s' "$out"
}

# --- The model: the driver's table as the acknowledged requests leave it ----
#
# One element per entry, in table order: IDENTITY<TAB>FLAGS<TAB>REPARSE, where
# IDENTITY is the upper-case filter name and the user of a per-user entry
# ("FILTER|USER", USER empty for a general entry).  Updates keep an entry's
# place and reparse name and change its flags; an add puts it last.

model=()
reparse_counter=0

found_index=-1
find_entry() {  # find_entry ARRAYNAME IDENTITY: sets found_index (-1 when absent)
  local -n arr="$1"
  local i
  found_index=-1
  for i in "${!arr[@]}"; do
    if [ "${arr[$i]%%$'\t'*}" = "$2" ]; then found_index=$i; return; fi
  done
}

# apply_op ARRAYNAME OP: changes the table in the array as the request would.
apply_op() {
  local -n table="$1"
  local op name reparse flags user identity i
  IFS=$'\t' read -r op name reparse flags user <<<"$2"
  identity="${name^^}|$user"
  find_entry "$1" "$identity"
  i=$found_index
  case "$op" in
    s)
      if [ "$i" -ge 0 ]; then
        local old="${table[$i]#*$'\t'}"
        table[$i]="$identity"$'\t'"$((flags & 7))"$'\t'"${old#*$'\t'}"
      else
        table+=("$identity"$'\t'"$((flags & 7))"$'\t'"${reparse^^}")
      fi ;;
    r)
      if [ "$i" -ge 0 ]; then
        unset 'table[i]'
        table=("${table[@]}")
      fi ;;
  esac
}

# What a start after a kill must find: the persistent entries, in order, one
# line each, FLAGS FILTER REPARSE SIDHEX (or "-").
persistent_lines() {
  local -n table="$1"
  local e identity flags reparse user filter
  for e in "${table[@]}"; do
    IFS=$'\t' read -r identity flags reparse <<<"$e"
    (( flags & 2 )) || continue
    filter="${identity%|*}"; user="${identity##*|}"
    printf '%s %s %s %s\n' "$flags" "$filter" "$reparse" "${user:+${sid_hex[$user]}}"
  done
}

# The same entries as Velfo /q prints them.
listing_lines() {
  local -n table="$1"
  local e identity flags reparse user filter sid
  for e in "${table[@]}"; do
    IFS=$'\t' read -r identity flags reparse <<<"$e"
    (( flags & 2 )) || continue
    filter="${identity%|*}"; user="${identity##*|}"
    sid="No SID"; [ -n "$user" ] && sid="${sid_text[$user]}"
    printf 'Reparse Information: Reparse from %s to %s Flags: %08X SID: %s\n' "$filter" "$reparse" "$flags" "$sid"
  done
  echo "Completed filter query"
}

# A request list for one stream, generated against a copy of the model: new
# entries (mostly persistent, some per user), updates that switch flags
# (persistence included) and removes; names typed in mixed case.
USERS=("" "" alice bob)
generate_ops() {
  local count="$1" n
  local -a sim=("${model[@]}")
  for ((n = 0; n < count; n++)); do
    local user="${USERS[RANDOM % 4]}" name="\\srv\\docs\\d$((RANDOM % 10))" op flags reparse i line
    [ $((RANDOM % 3)) -eq 0 ] && name="${name^^}"
    find_entry sim "${name^^}|$user"
    i=$found_index
    local per=0; [ -n "$user" ] && per=4
    if [ "$i" -ge 0 ] && [ $((RANDOM % 2)) -eq 0 ]; then
      op=r; flags=$per; reparse=-  # no empty field: a tab is white space to read
    else
      op=s
      flags=$(( per | (RANDOM % 5 == 0 ? 0 : 2) | RANDOM % 2 ))
      reparse_counter=$((reparse_counter + 1))
      reparse="\\??\\C:\\cache\\r$reparse_counter"
    fi
    line="$op"$'\t'"$name"$'\t'"$reparse"$'\t'"$flags"$'\t'"$user"
    apply_op sim "$line"
    printf '%s\n' "$line"
  done
}

# The stream: one Velfo run at a time, each logged before it starts (B), when
# it printed its success line (A), or when it failed (F, and the stream ends).
# A connection refused because the previous client was not yet gone (800704D6)
# is tried again and counted (R).
run_stream() {
  local ops="$1" log="$2" i=0 op name reparse flags user out expect
  local -a args
  while IFS=$'\t' read -r op name reparse flags user; do
    echo "B $i" >>"$log"
    if [ "$op" = s ]; then
      args=(/s "$name" "$reparse" "$flags"); [ -n "$user" ] && args+=("$user")
      expect="Successfully set filter $name"
    else
      args=(/r "$name"); [ -n "$user" ] && args+=(4 "$user")
      expect="Successfully removed filter $name"
    fi
    for _ in 1 2 3 4 5 6; do
      out="$(timeout 20 "$VELFO" "${args[@]}" </dev/null 2>&1)" || out+=" (Velfo exit status $?)"
      [[ "$out" == *"Failed to open communication port Error 800704D6"* ]] || break
      echo "R $i" >>"$log"
      sleep 0.02
    done
    if [ "${out##*$'\n'}" = "$expect" ]; then
      echo "A $i" >>"$log"
    else
      printf 'F %d %s\n' "$i" "${out//$'\n'/ | }" >>"$log"
      return 0
    fi
    i=$((i + 1))
  done <"$ops"
  echo "E" >>"$log"
}

# --- Reading the stored value --------------------------------------------------

# Decodes the chain in hex $1 into `decoded`, lines as persistent_lines
# prints them; returns 1, with the reason in chain_error, when it is not a
# valid chain.
decoded=""
chain_error=""
decode_chain() {
  local hex="$1" size=$(( ${#1} / 2 )) off=0 next flags fl rl sl L padded k b p j lo hi ch filter reparse
  decoded=""
  chain_error=""
  if [ "$size" -eq 0 ]; then chain_error="an empty value"; return 1; fi
  while :; do
    if [ $((off + 10)) -gt "$size" ]; then chain_error="a record header at $off beyond the $size bytes"; return 1; fi
    p=$((2 * off))
    next=$((16#${hex:p+2:2}${hex:p:2})); flags=$((16#${hex:p+6:2}${hex:p+4:2}))
    fl=$((16#${hex:p+10:2}${hex:p+8:2})); rl=$((16#${hex:p+14:2}${hex:p+12:2})); sl=$((16#${hex:p+18:2}${hex:p+16:2}))
    L=$((fl + rl + sl)); padded=$(( (L + 19) & ~7 ))
    if [ $((off + padded)) -gt "$size" ]; then chain_error="the record at $off ends beyond the $size bytes"; return 1; fi
    if (( flags > 7 || !(flags & 2) || fl % 2 || rl % 2 )); then chain_error="the record at $off has flags $flags and name lengths $fl and $rl"; return 1; fi
    for ((k = off + 10 + L; k < off + padded; k++)); do
      b="${hex:2*k:2}"
      if [ "$b" != 00 ]; then chain_error="padding byte $k is $b"; return 1; fi
    done
    # The names, UTF-16LE; anything but printable ASCII shows as \uXXXX.
    filter=""; reparse=""
    for ((j = 0; j < fl + rl; j += 2)); do
      p=$((2 * (off + 10 + j))); lo="${hex:p:2}"; hi="${hex:p+2:2}"
      if [ "$hi" = 00 ] && (( 16#$lo >= 32 && 16#$lo < 127 )); then printf -v ch "\\x$lo"; else ch="\\u$hi$lo"; fi
      if [ "$j" -lt "$fl" ]; then filter+="$ch"; else reparse+="$ch"; fi
    done
    local sid="" sidoff=$((off + 10 + fl + rl))
    if [ "$sl" -gt 0 ]; then
      sid="${hex:2*sidoff:2*sl}"
      if [ "${sid:0:2}" != 01 ] || [ $((8 + 4 * 16#${sid:2:2})) -ne "$sl" ]; then chain_error="the SID at $sidoff is not a SID of $sl bytes"; return 1; fi
    fi
    decoded+="$flags $filter $reparse $sid"$'\n'
    if [ "$next" -eq 0 ]; then
      if [ $((off + padded)) -ne "$size" ]; then chain_error="the chain ends at $((off + padded)), the value has $size bytes"; return 1; fi
      decoded="${decoded%$'\n'}"
      return 0
    fi
    if [ "$next" -ne "$padded" ]; then chain_error="the record at $off steps $next bytes, its padded size is $padded"; return 1; fi
    off=$((off + next))
  done
}

# --- The run -------------------------------------------------------------------

lost=0 torn=0 partial=0 resurrected=0 wrong=0 refused=0 hung=0 busy=0
acked_total=0 inflight=0 taken=0 rounds_done=0
fault() { echo "kill $1: $2"; }

# After a fault the model goes on from what the driver lists.
model_from_listing() {
  local line filter reparse flags sid user u
  model=()
  while IFS= read -r line; do
    [[ "$line" =~ ^"Reparse Information: Reparse from "(.*)" to "(.*)" Flags: "([0-9A-F]{8})" SID: "(.*)$ ]] || continue
    filter="${BASH_REMATCH[1]}"; reparse="${BASH_REMATCH[2]}"; flags=$((16#${BASH_REMATCH[3]})); sid="${BASH_REMATCH[4]}"
    user=""; for u in alice bob; do [ "$sid" = "${sid_text[$u]}" ] && user=$u; done
    model+=("$filter|$user"$'\t'"$flags"$'\t'"$reparse")
  done <<<"$1"
}

# Compares what is stored and listed after the start that follows kill $1
# with the table before ($2) and after ($3) the request in flight, and sets
# the model to the table that the start found.
check_after_start() {
  local k="$1" before="$2" after="$3" reg hex stored="" listing want_a want_b stored_ok=1
  reg="$(timeout 20 "$STANDIN" reg query "$PARAMETERS")" || fail_setup "reg query failed after kill $k"
  if grep -q '^Velformation ' <<<"$reg"; then
    if ! grep -q '^Velformation REG_BINARY' <<<"$reg"; then
      torn=$((torn + 1)); stored_ok=0; fault "$k" "the stored value is not REG_BINARY: $(grep '^Velformation ' <<<"$reg")"
    else
      hex="$(sed -n 's/^Velformation REG_BINARY *//p' <<<"$reg")"
      if decode_chain "$hex"; then
        stored="$decoded"
      else
        torn=$((torn + 1)); stored_ok=0; fault "$k" "the stored value is not a valid chain: $chain_error"
      fi
    fi
  fi
  listing="$(timeout 20 "$VELFO" /q </dev/null 2>&1)" || { hung=$((hung + 1)); fault "$k" "Velfo /q did not end"; }
  if [ "$stored_ok" -eq 0 ]; then
    model_from_listing "$listing"
    return
  fi

  local -a tb=() ta=() found=()
  [ -n "$before" ] && mapfile -t tb <<<"$before"
  [ -n "$after" ] && mapfile -t ta <<<"$after"
  want_a="$(persistent_lines tb)"; want_b="$(persistent_lines ta)"
  if [ "$stored" = "$want_a" ]; then
    found=("${tb[@]}")
  elif [ "$stored" = "$want_b" ]; then
    found=("${ta[@]}"); taken=$((taken + 1))
  else
    # Classify by identity (filter name and SID): entries of both tables
    # missing from the value are acknowledged entries lost; entries in neither
    # table are resurrected; anything else (flags, names, order) differs.
    local line n_lost=0 n_res=0 id
    local -A in_value=() in_a=() in_b=()
    while read -r line; do [ -n "$line" ] && in_value["$(cut -d' ' -f2,4 <<<"$line")"]=1; done <<<"$stored"
    while read -r line; do [ -n "$line" ] && in_a["$(cut -d' ' -f2,4 <<<"$line")"]=1; done <<<"$want_a"
    while read -r line; do [ -n "$line" ] && in_b["$(cut -d' ' -f2,4 <<<"$line")"]=1; done <<<"$want_b"
    for id in "${!in_a[@]}"; do [ -n "${in_b[$id]:-}" ] && [ -z "${in_value[$id]:-}" ] && n_lost=$((n_lost + 1)); done
    for id in "${!in_value[@]}"; do [ -z "${in_a[$id]:-}" ] && [ -z "${in_b[$id]:-}" ] && n_res=$((n_res + 1)); done
    lost=$((lost + n_lost)); resurrected=$((resurrected + n_res))
    [ $((n_lost + n_res)) -eq 0 ] && wrong=$((wrong + 1))
    fault "$k" "the stored value is not what the acknowledged requests left ($n_lost lost, $n_res resurrected)"
    printf 'stored:\n%s\nacknowledged:\n%s\nwith the request in flight:\n%s\n' "$stored" "$want_a" "$want_b" | sed 's/^/    /'
    model_from_listing "$listing"
    return
  fi
  # A start keeps the persistent entries alone.
  model=()
  local e rest
  for e in "${found[@]}"; do
    rest="${e#*$'\t'}"
    if (( ${rest%%$'\t'*} & 2 )); then model+=("$e"); fi
  done
  # The driver loaded the value whole: it lists every stored entry, in order.
  local want_listing
  want_listing="$(listing_lines model)"
  if [ "$listing" != "$want_listing" ]; then
    partial=$((partial + 1)); fault "$k" "the listing after the start is not the stored value"
    diff <(echo "$want_listing") <(echo "$listing") | sed 's/^/    /' || true
    model_from_listing "$listing"
  fi
}

t0=$SECONDS
launch_machine
wait_ready
while IFS=$'\t ' read -r name _ sid; do
  case "$name" in alice|bob) sid_text[$name]="$sid"; sid_hex[$name]="$(sid_to_hex "$sid")" ;; esac
done < <(timeout 20 "$STANDIN" account list)
[ -n "${sid_hex[alice]:-}" ] && [ -n "${sid_hex[bob]:-}" ] || fail_setup "the machine has no accounts alice and bob"

for ((k = 1; k <= kills; k++)); do
  ops="$work/ops.$k"; log="$work/log.$k"
  generate_ops 200 >"$ops"
  : >"$log"
  run_stream "$ops" "$log" </dev/null >/dev/null 2>&1 &
  stream_pid=$!
  # Most kills fall anywhere in the first 400 ms of the stream; some right at
  # its first requests.
  if [ $((RANDOM % 6)) -eq 0 ]; then delay=$((RANDOM % 20)); else delay=$((RANDOM % 400)); fi
  sleep "$(printf '0.%03d' "$delay")"
  # A request that failed before the kill failed on a running machine.
  if grep -q '^F' "$log"; then
    refused=$((refused + 1)); fault "$k" "a request failed while the machine ran: $(grep '^F' "$log")"
  fi
  kill_machine
  wait "$stream_pid" 2>/dev/null || true
  stream_pid=""

  # Replay the acknowledged requests on the model; the one in flight, if any,
  # gives the other table that the start may find.
  acked=$(grep -c '^A' "$log" || true)
  busy=$((busy + $(grep -c '^R' "$log" || true)))
  acked_total=$((acked_total + acked))
  mapfile -t oplist <"$ops"
  for ((i = 0; i < acked; i++)); do apply_op model "${oplist[$i]}"; done
  before="$(printf '%s\n' "${model[@]}")"
  after_model=("${model[@]}")
  if grep -q '^F.*(Velfo exit status 124)' "$log"; then
    hung=$((hung + 1)); fault "$k" "Velfo did not end after the kill"
  fi
  if grep -q "^B $acked\$" "$log"; then
    inflight=$((inflight + 1))
    apply_op after_model "${oplist[$acked]}"
  fi
  after="$(printf '%s\n' "${after_model[@]}")"
  [ ${#model[@]} -eq 0 ] && before=""
  [ ${#after_model[@]} -eq 0 ] && after=""

  restart_machine
  check_after_start "$k" "$before" "$after"
  rounds_done=$k
  rm -f "$ops" "$log"
done

stop_failed=0
stop_out="$(timeout 60 "$STANDIN" stop 2>&1)" || { echo "standin stop after the last start: $stop_out"; stop_failed=1; }
wait "$machine_pid" 2>/dev/null || true
machine_pid=""

mode="flushed saves"
[ "$ignore_flush" -eq 1 ] && mode="flush ignored"
printf 'crashtest: seed %d, %s: %d kills (%d more during a boot), %d starts, %d requests acknowledged, %d in flight at a kill (%d taken), %d acknowledged entries lost, %d torn values, %d values not loaded whole, %d resurrected entries, %d other differences, %d requests refused while running, %d hung listings, %d busy-port retries, %d s\n' \
  "$seed" "$mode" "$rounds_done" "$boot_kills" "$started" "$acked_total" "$inflight" "$taken" "$lost" "$torn" "$partial" "$resurrected" "$wrong" "$refused" "$hung" "$busy" $((SECONDS - t0))
if [ "$ignore_flush" -eq 1 ]; then
  # Without the flush only the lazy write-back reaches the disk: acknowledged
  # changes are lost (entries gone, removed ones back, flags as they were),
  # but a value is never torn and always loads whole.
  if [ $((lost + resurrected + wrong)) -eq 0 ]; then
    echo "crashtest: with the flush ignored no acknowledged change was lost; the flush made no difference"
    exit 1
  fi
  [ $((torn + partial + refused + hung + stop_failed)) -eq 0 ]
  exit
fi
faults=$((lost + torn + partial + resurrected + wrong + refused + hung + stop_failed))
[ "$faults" -eq 0 ]
