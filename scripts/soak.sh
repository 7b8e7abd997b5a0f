#!/usr/bin/env bash
# The soak: N worker processes for T seconds against one machine, each
# opening files through `standin open` (as the owner, alice and bob) and
# running Velfo (/s, /r, /q, /c) on entries of its own, while the server srv
# goes down and up and registry values and accounts are added; every result
# is checked against the table the worker's own acknowledged requests left
# and the network states any worker may have set.  The machine's memory is
# sampled all along and must stay flat; at the end a listing must show every
# worker's entries, a driver restart must keep exactly the persistent ones,
# and neither the driver stop nor the machine's stop may report a leak.
# Usage: scripts/soak.sh [-p PROCESSES] [-t SECONDS] [--seed N] [--preset P | --bin DIR]
#   -p, --processes N  worker processes (default 16, at most 64)
#   -t, --seconds T    how long they run (default 60, at most 3600)
#   --seed N           seed of the workers' choices
#   --preset P         build preset P (debug, the default, asan or tsan) and
#                      take its programs; --bin DIR takes them from DIR
# Exit status 0 when every check held, 1 when one did not, 2 on usage or setup
# errors.  Wrong results (at most 20 per worker) and a summary go to standard
# output.
set -euo pipefail
cd "$(dirname "$0")/.."
PROG=soak
. scripts/machine-lib.sh
SEEDED=1

workers=16
seconds=60
while [ $# -gt 0 ]; do
  case "$1" in
    -p|--processes)
      [ $# -ge 2 ] || die_usage "$1 needs a number"
      [[ "$2" =~ ^[1-9][0-9]?$ ]] && [ "$2" -le 64 ] || die_usage "not a number of processes (1 to 64): $2"
      workers="$2"; shift 2 ;;
    -t|--seconds)
      [ $# -ge 2 ] || die_usage "$1 needs a number"
      [[ "$2" =~ ^[1-9][0-9]{0,3}$ ]] && [ "$2" -le 3600 ] || die_usage "not a number of seconds (1 to 3600): $2"
      seconds="$2"; shift 2 ;;
    *) take_option "$@" || die_usage "unknown argument: $1"; shift "$TAKEN" ;;
  esac
done

take_bin "$bin" "$preset"
[ -n "$seed" ] || seed=$(( $(date +%s) % 1000000 ))
make_work
# ASan holds freed blocks back in a quarantine of 256 MiB by default, which
# fills slowly and would read as growth; a small one still catches late uses.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=4}"
# glibc gives threads arenas of their own as they contend, and each new arena
# is a step in the resident set that no leak made; with one arena a leak is
# what remains to grow.
export MALLOC_ARENA_MAX="${MALLOC_ARENA_MAX:-1}"
# ASan and TSan keep a record of every thread they saw (some 250 bytes a
# thread under ASan, where 4,000 `standin status` runs leave 0.5 MB more
# after the first thousands and a build without them leaves 8 kB), and the
# machine serves each connection on a thread of its own, so under them the
# resident set grows with the connections served: there it is shown, not
# judged.
judge_memory=1
sanitizer=""
grep -q -a __asan_init "$STANDIN" && sanitizer=ASan
grep -q -a __tsan_init "$STANDIN" && sanitizer=TSan
[ -z "$sanitizer" ] || judge_memory=0
# Workers and the sampler get process groups of their own, so that the end
# of the run takes each down with whatever it is running.
set -m

# --- The machine -------------------------------------------------------------
#
# FilterMode 1: an open under a deferred entry that finds its server down is
# redirected by the fallback.  It is read at the driver's start, so the
# machine boots once to lay out its state, gets the value, and boots again.

launch_machine
timeout 20 "$STANDIN" reg set "$PARAMETERS" FilterMode REG_DWORD 1 || fail_setup "cannot set FilterMode"
stop_machine || fail_setup "the first stop reported: $stop_report"


# Each worker W owns the directory pW of one share, with f.txt and sub/f.txt
# in it, and the filter names \SERVER\SHARE\PW and \SERVER\SHARE\PW\SUB.
# Shares by W mod 3: srv\docs, srv\home (the server that goes down and up)
# and backup\docs (always up).  pW and pWN share a share, so an entry of one
# that matched the other by its leading characters instead of whole
# components would show as a wrong result.
SHARES=('srv\docs' 'srv\home' 'backup\docs')
for ((w = 0; w < workers; w++)); do
  share="${SHARES[w % 3]}"
  mkdir -p "$STATE/volumes/mup/${share//\\//}/p$w/sub" "$STATE/volumes/c/soak/w$w"
  : >"$STATE/volumes/mup/${share//\\//}/p$w/f.txt"
  : >"$STATE/volumes/mup/${share//\\//}/p$w/sub/f.txt"
done

launch_machine
declare -A sid
while read -r name _ text; do sid[$name]="$text"; done < <(timeout 20 "$STANDIN" account list 2>/dev/null || true)
for who in "$(id -un)" alice bob; do
  [ -n "${sid[$who]:-}" ] || fail_setup "the machine has no account $who"
done
OWNER="$(id -un)"

# --- One worker ----------------------------------------------------------------
#
# Its table: six identities, filter name A (pW) or B (pW\sub) for everyone,
# for alice alone or for bob alone: id = 3 * name + user.  present, flags and
# target per id, and order, the ids in table order (an update keeps its
# place, an add goes last).  Nobody else touches these entries, so after each
# acknowledged request the worker knows them exactly; what it cannot know is
# the network state and whether srv is up, which any worker may switch, so an
# open's result is checked against every result that some value of those
# allows.

worker() {
  local w="$1" out="$WORK/worker.$w"
  local share="${SHARES[w % 3]}" deadline=$((SECONDS + seconds))
  local server="${share%%\\*}"
  local filterA="\\$share\\p$w" filterB="\\$share\\p$w\\sub"
  local -a users=("" alice bob) present=(0 0 0 0 0 0) flags=(0 0 0 0 0 0) target=(0 0 0 0 0 0)
  local order="" next_target=0
  local opens=0 runs=0 busy=0 wrong=0 reported=0 others=0
  RANDOM=$((seed * 131 + w))

  bad() {
    wrong=$((wrong + 1))
    if [ "$reported" -lt 20 ]; then
      reported=$((reported + 1))
      printf 'worker %d: %s\n' "$w" "$1" >>"$out.faults"
    fi
  }
  counts() { printf '%d %d %d %d %d\n' "$opens" "$runs" "$busy" "$wrong" "$others" >"$out.counts"; }

  # (Helpers set variables rather than print: a command substitution would
  # cost a process per call.)
  # filter_of ID: the filter name of id ID in fname.
  fname=""
  filter_of() { if [ $(($1 / 3)) -eq 0 ]; then fname="$filterA"; else fname="$filterB"; fi; }

  # line_of ID: the listing line of id ID in line.
  line=""
  line_of() {
    local id="$1" s="No SID" fl
    filter_of "$id"
    [ $((id % 3)) -ne 0 ] && s="${sid[${users[id % 3]}]}"
    printf -v fl '%08X' "${flags[id]}"
    line="Reparse Information: Reparse from ${fname^^} to \\??\\C:\\SOAK\\W$w\\R${target[id]} Flags: $fl SID: $s"
  }
  # model_listing: the lines of this worker's entries, in order, in listed.
  listed=""
  model_listing() {
    local id
    listed=""
    for id in $order; do line_of "$id"; listed+="${listed:+$'\n'}$line"; done
  }

  # The entry that an open of rest $2 (0: f.txt, 1: sub\f.txt) by account $1
  # selects: the caller's own entries first, the longest filter name within
  # each kind.  Sets chosen (-1 for none).
  chosen=-1
  select_entry() {
    local acct="$1" rest="$2" u ids=""
    chosen=-1
    case "$acct" in alice) u=1 ;; bob) u=2 ;; *) u=0 ;; esac
    if [ "$u" -ne 0 ]; then
      [ "$rest" -eq 1 ] && ids="$((3 + u)) "
      ids+="$u "
    fi
    [ "$rest" -eq 1 ] && ids+="3 "
    ids+="0"
    local id
    for id in $ids; do
      if [ "${present[id]}" -eq 1 ]; then chosen=$id; return; fi
    done
  }

  do_open() {
    local acct rest path restname line net redirect
    case $((RANDOM % 3)) in 0) acct="$OWNER" ;; 1) acct=alice ;; *) acct=bob ;; esac
    rest=$((RANDOM % 2))
    if [ "$rest" -eq 1 ]; then restname='sub\f.txt'; else restname='f.txt'; fi
    path="\\\\$share\\p$w\\$restname"
    [ $((RANDOM % 4)) -eq 0 ] && path="${path^^}"
    line="$("$STANDIN" open --as "$acct" "$path" 2>&1)" || true
    opens=$((opens + 1))
    select_entry "$acct" "$rest"
    net="\\??\\UNC${path:1}"
    if [ "$chosen" -lt 0 ]; then
      [ "$line" = "0x00000000 STATUS_SUCCESS 0 $net" ] && return
      [ "$server" = srv ] && [ "$line" = "0xC00000BE STATUS_BAD_NETWORK_PATH 0 $net" ] && return
      bad "open --as $acct $path: '$line', no entry applies"
      return
    fi
    if [ "$chosen" -ge 3 ]; then
      redirect="\\??\\C:\\SOAK\\W$w\\R${target[chosen]}\\${path##*\\}"
    else
      redirect="\\??\\C:\\SOAK\\W$w\\R${target[chosen]}\\${path#*\\[Pp]$w\\}"
    fi
    [ "$line" = "0x00000000 STATUS_SUCCESS 1 $redirect" ] && return
    if (( !(flags[chosen] & 1) )) && [ "$line" = "0x00000000 STATUS_SUCCESS 0 $net" ]; then return; fi
    local got="$line"
    line_of "$chosen"
    bad "open --as $acct $path: '$got', entry '$line' applies"
  }

  # Runs Velfo with the arguments given; sets velfo_out, returns 1 when the
  # port was busy (another worker's run held it).
  velfo_out=""
  run_velfo() {
    velfo_out="$("$VELFO" "$@" </dev/null 2>&1)" || velfo_out+=" (exit status $?)"
    runs=$((runs + 1))
    if [ "$velfo_out" = "Failed to open communication port Error 800704D6" ]; then
      busy=$((busy + 1))
      return 1
    fi
    return 0
  }

  # typed ID: the filter name of ID as a user may type it, in name.
  name=""
  typed() { filter_of "$1"; name="$fname"; [ $((RANDOM % 3)) -eq 0 ] && name="${name^^}"; return 0; }

  do_set() {
    local id=$((RANDOM % 6)) fl user reparse expect
    typed "$id"
    fl=$(( RANDOM % 4 ))
    [ $((RANDOM % 4)) -ne 0 ] && fl=$((fl & 1))   # persistent now and then
    user="${users[id % 3]}"
    [ -n "$user" ] && fl=$((fl | 4))
    local k=$((next_target + 1))
    reparse="\\??\\C:\\soak\\w$w\\r$k"
    if [ "${present[id]}" -eq 0 ]; then
      mkdir -p "$STATE/volumes/c/soak/w$w/r$k/sub"
      : >"$STATE/volumes/c/soak/w$w/r$k/f.txt"
      : >"$STATE/volumes/c/soak/w$w/r$k/sub/f.txt"
    fi
    run_velfo /s "$name" "$reparse" "$fl" $user || return 0
    printf -v expect 'Processing filter name %s Reparse name %s Flags %08X UserName %s\nSuccessfully set filter %s' "$name" "$reparse" "$fl" "$user" "$name"
    if [ "$velfo_out" != "$expect" ]; then
      bad "Velfo /s $name $reparse $fl $user: '${velfo_out//$'\n'/ | }'"
      return 0
    fi
    flags[id]=$fl
    if [ "${present[id]}" -eq 0 ]; then
      present[id]=1; target[id]=$k; next_target=$k
      order="${order:+$order }$id"
    fi
  }

  do_remove() {
    local id=$((RANDOM % 6)) user expect
    typed "$id"
    user="${users[id % 3]}"
    if [ -n "$user" ]; then run_velfo /r "$name" 4 "$user" || return 0
    else run_velfo /r "$name" || return 0; fi
    if [ "${present[id]}" -eq 1 ]; then expect="Successfully removed filter $name"
    else expect="Failed to remove filter $name Error 80070057"; fi
    if [ "$velfo_out" != "$expect" ]; then
      bad "Velfo /r $name $user: '${velfo_out//$'\n'/ | }', expected '$expect'"
      return 0
    fi
    if [ "${present[id]}" -eq 1 ]; then
      present[id]=0
      local o rest=""
      for o in $order; do [ "$o" -ne "$id" ] && rest="${rest:+$rest }$o"; done
      order="$rest"
    fi
  }

  # A listing holds the port for the whole run, so it shows one state of
  # the table: this worker's entries exactly as its model has them, in order.
  do_query() {
    run_velfo /q || return 0
    local mine="" want
    model_listing
    want="$listed"
    if [ "${velfo_out##*$'\n'}" != "Completed filter query" ] && [ "$velfo_out" != "Completed filter query" ]; then
      bad "Velfo /q did not complete: '${velfo_out##*$'\n'}'"
      return 0
    fi
    mine="$(grep -F -e "Reparse from ${filterA^^} to " -e "Reparse from ${filterB^^} to " <<<"$velfo_out" || true)"
    if [ "$mine" != "$want" ]; then
      bad "Velfo /q lists '${mine//$'\n'/ | }', the worker's requests left '${want//$'\n'/ | }'"
    fi
  }

  do_state() {
    local s=$((RANDOM % 2))
    run_velfo /c "$s" || return 0
    [ "$velfo_out" = "Successfully set network state to $s" ] || bad "Velfo /c $s: '${velfo_out//$'\n'/ | }'"
  }

  # Registry churn beside the driver's own key: a value of this worker's,
  # set and read back.
  do_registry() {
    local n=$RANDOM out
    others=$((others + 2))
    out="$("$STANDIN" reg set 'SOFTWARE\Soak' "w$w" REG_DWORD "$n" 2>&1)" || { bad "standin reg set: '$out'"; return; }
    out="$("$STANDIN" reg query 'SOFTWARE\Soak' "w$w" 2>&1)" || true
    [ "$out" = "w$w REG_DWORD $n" ] || bad "standin reg query after setting $n: '$out'"
  }

  # Account churn, now and then: a new account, found in the list.
  accounts_added=0
  do_account() {
    local out
    accounts_added=$((accounts_added + 1))
    [ "$accounts_added" -le 5 ] || return 0
    others=$((others + 1))
    out="$("$STANDIN" account add "soak${w}x$accounts_added" 2>&1)" || { bad "standin account add: '$out'"; return; }
    [[ "$out" == "soak${w}x$accounts_added user S-1-5-21-"* ]] || bad "standin account add: '$out'"
  }

  do_server() {
    local how=up out
    [ $((RANDOM % 2)) -eq 0 ] && how=down
    others=$((others + 1))
    out="$("$STANDIN" server srv "$how" 2>&1)" || bad "standin server srv $how: '$out'"
  }

  local r
  while [ "$SECONDS" -lt "$deadline" ]; do
    r=$((RANDOM % 100))
    if [ "$r" -lt 50 ]; then do_open
    elif [ "$r" -lt 70 ]; then do_set
    elif [ "$r" -lt 84 ]; then do_remove
    elif [ "$r" -lt 93 ]; then do_query
    elif [ "$r" -lt 97 ]; then do_state
    elif [ "$r" -lt 98 ]; then do_registry
    elif [ "$r" -lt 99 ]; then do_server
    elif [ $((RANDOM % 8)) -eq 0 ]; then do_account
    else do_registry; fi
    counts
  done
  model_listing
  printf '%s' "$listed" >"$out.model"
  echo done >"$out.done"
}

# --- The run ---------------------------------------------------------------------

sampler() {
  while :; do
    printf '%s %s\n' "$(rss_kb)" "$(threads_of)" >>"$WORK/samples"
    sleep 0.25
  done
}

rss_start="$(rss_kb)"
threads_start="$(threads_of)"
fds_start="$(ls "/proc/$machine_pid/fd" | wc -l)"
sampler </dev/null >/dev/null 2>&1 &
extra_pids+=($!)
t0=$SECONDS
for ((w = 0; w < workers; w++)); do
  worker "$w" </dev/null >/dev/null 2>&1 &
  extra_pids+=($!)
done
# The workers stop by themselves at the deadline; one still running 30 s
# later is stuck in a command that did not end.
hung=0
for ((w = 0; w < workers; w++)); do
  pid="${extra_pids[w + 1]}"
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $((t0 + seconds + 30)) ]; do sleep 0.2; done
  if ! [ -f "$WORK/worker.$w.done" ]; then
    hung=$((hung + 1))
    echo "worker $w: did not end 30 s after the deadline"
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
done
kill -KILL -- "-${extra_pids[0]}" 2>/dev/null || true
wait "${extra_pids[0]}" 2>/dev/null || true
extra_pids=()
elapsed=$((SECONDS - t0))

opens=0 runs=0 busy=0 wrong=0 others=0
for ((w = 0; w < workers; w++)); do
  if [ -f "$WORK/worker.$w.counts" ]; then
    read -r o r b x c <"$WORK/worker.$w.counts"
    opens=$((opens + o)); runs=$((runs + r)); busy=$((busy + b)); wrong=$((wrong + x)); others=$((others + c))
  fi
  [ -f "$WORK/worker.$w.faults" ] && cat "$WORK/worker.$w.faults"
done

# --- The end: one listing, a driver restart, the leak reports ----------------

final_faults=0
final() { final_faults=$((final_faults + 1)); echo "end: $*"; }

listing="$(timeout 20 "$VELFO" /q 2>&1)" || final "Velfo /q failed: $listing"
for ((w = 0; w < workers; w++)); do
  [ -f "$WORK/worker.$w.model" ] || continue
  share="${SHARES[w % 3]}"
  mine="$(grep -F -e "Reparse from \\${share^^}\\P$w to " -e "Reparse from \\${share^^}\\P$w\\SUB to " <<<"$listing" || true)"
  [ "$mine" = "$(cat "$WORK/worker.$w.model")" ] || final "the listing does not hold worker $w's entries as its requests left them"
done
foreign="$(grep -v -E '^Reparse Information: Reparse from \\[A-Z]+\\[A-Z]+\\P([0-9]+)(\\SUB)? to \\\?\?\\C:\\SOAK\\W\1\\R[0-9]+ Flags: 0000000[0-7] SID: ' <<<"$listing" | grep -v -x 'Completed filter query' || true)"
[ -z "$foreign" ] && [ "${listing##*$'\n'}" = "Completed filter query" ] || final "the listing holds lines of no worker: ${foreign//$'\n'/ | }"

persistent="$(grep -E ' Flags: 0000000[2367] ' <<<"$listing" || true)"
entries=$(grep -c '^Reparse Information' <<<"$listing" || true)
out="$(timeout 60 "$STANDIN" driver stop 2>&1)" || final "standin driver stop: ${out//$'\n'/ | }"
out="$(timeout 60 "$STANDIN" driver start 2>&1)" || final "standin driver start: ${out//$'\n'/ | }"
after="$(timeout 20 "$VELFO" /q 2>&1)" || true
want="$persistent${persistent:+$'\n'}Completed filter query"
[ "$after" = "$want" ] || final "after a driver restart the listing is not the persistent entries"

# Memory: the samples after the first fifth of the run (the tables filling,
# the allocator's arenas growing) are split into quarters; flat means the
# mean of the last quarter is within 10% + 1 MiB of the mean of the first.
mapfile -t samples <"$WORK/samples"
n=${#samples[@]}
skip=$((n / 5)); m=$((n - skip)); q=$((m / 4))
flat=1 first_mean=0 last_mean=0 peak=0
if [ "$q" -ge 1 ]; then
  for ((i = 0; i < n; i++)); do
    set -- ${samples[i]}
    [ "$1" -gt "$peak" ] && peak=$1
    if [ "$i" -ge "$skip" ] && [ "$i" -lt $((skip + q)) ]; then first_mean=$((first_mean + $1)); fi
    if [ "$i" -ge $((n - q)) ]; then last_mean=$((last_mean + $1)); fi
  done
  first_mean=$((first_mean / q)); last_mean=$((last_mean / q))
  [ "$last_mean" -le $((first_mean + first_mean / 10 + 1024)) ] || flat=0
  [ "$judge_memory" -eq 1 ] || flat=2
fi
rss_end="$(rss_kb)"; threads_end="$(threads_of)"; fds_end="$(ls "/proc/$machine_pid/fd" | wc -l)"

if ! stop_machine; then final "standin stop: ${stop_report//$'\n'/ | }"; fi
reports="$(sanitizer_reports)"
[ -z "$reports" ] || final "the machine's log: ${reports//$'\n'/ | }"

# The curve, at every tenth of the run.
curve=""
for ((i = 0; i < 10 && n > 0; i++)); do set -- ${samples[i * n / 10]}; curve+=" $1"; done
set -- ${samples[n - 1]:-0 0}; curve+=" $1"
[ "$flat" -ne 0 ] || echo "memory: the last quarter's mean RSS $last_mean kB is not within 10% + 1 MiB of the first quarter's $first_mean kB"
printf 'soak: seed %d: %d processes for %d s: %d opens, %d Velfo runs (%d found the port busy), %d server, registry and account commands, %d wrong results, %d workers hung, %d faults at the end; %d entries at the end (%d persistent)\n' \
  "$seed" "$workers" "$elapsed" "$opens" "$runs" "$busy" "$others" "$wrong" "$hung" "$final_faults" "$entries" "$(grep -c . <<<"$persistent" || true)"
printf 'soak: machine RSS %d kB at the start, %d kB mean of the first quarter after warm-up, %d kB mean of the last quarter, %d kB peak, %d kB at the end (%s); threads %d -> %d, descriptors %d -> %d; %d samples\n' \
  "$rss_start" "$first_mean" "$last_mean" "$peak" "$rss_end" "$(case $flat in 1) echo flat ;; 2) echo "not judged under $sanitizer" ;; *) echo growing ;; esac)" \
  "$threads_start" "$threads_end" "$fds_start" "$fds_end" "$n"
printf 'soak: machine RSS in kB at each tenth of the run:%s\n' "$curve"
[ $((wrong + hung + final_faults)) -eq 0 ] && [ "$flat" -ne 0 ]
