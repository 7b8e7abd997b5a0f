#!/usr/bin/env bash
# The Wine soak: the shipped Velfo.exe under Wine, run again and again
# through the sequence an administrator goes through (set, list, network
# state, a usage error, the port held by another client, remove), with the
# driver stopped and started and the machine stopped and started between the
# groups, all under one persistent wineserver.  Every run is judged: a line
# on standard error, an exit status other than 0, no output or output other
# than native Velfo's for the same step (in the platform's terms: CR LF,
# code page 1252) is a lost run.  Except one kind: a run whose Wine client
# lost its connection to the wineserver (no output, exit status 0, and on
# standard error exactly "wine client error:0: recvmsg: Connection reset by
# peer"), lost before any code of the program ran (docs/wine.md, "Lost runs
# on a loaded machine"), is run again once and counted; the soak fails when
# more runs than server_losses_allowed (scripts/wine-lib.sh) did so.
# Usage: scripts/wine-soak.sh [-n RUNS] [--busy] [--hooks FILE] [--preset P | --bin DIR]
#   -n, --runs N   client runs (default 2000, at most 1000000), in rounds of
#                  the whole sequence (the last round may stop part-way)
#   --busy         every core busy (one busy loop a core, plus one) from the
#                  native round to the summary; the loops end with the soak,
#                  however it ends
#   --hooks FILE   a bash file sourced after the defaults, which may redefine
#                  soak_setup, soak_client, soak_hold, soak_driver and
#                  soak_machine (see the defaults below) to run the same
#                  sequence with another client or another host;
#                  tests/winekernel/soak-hooks.sh runs it against the real
#                  Gorvane.sys in Wine's kernel-driver host
#   --preset P     build preset P (debug, the default, asan or tsan) and take
#                  the native programs from it; --bin DIR takes them from DIR,
#                  and Velfo.exe, fltlib.dll and porttest.exe from build/win32
#                  and build/wine as they stand, building nothing
# Each round starts and ends with an empty table, so native Velfo's outputs
# of one round, made first on the same kind of fresh state, are the expected
# outputs of every round.  Wine runs in a prefix of its own in a temporary
# directory; every process started here is stopped at the end.  Exit status
# 0 when no run was lost, 1 when one was, 2 on usage or setup errors.
set -euo pipefail
cd "$(dirname "$0")/.."
PROG=wine-soak
. scripts/machine-lib.sh
root="$PWD"

runs=2000
hooks=""
busy=0
while [ $# -gt 0 ]; do
  case "$1" in
    -n|--runs)
      [ $# -ge 2 ] || die_usage "$1 needs a number"
      [[ "$2" =~ ^[1-9][0-9]{0,6}$ ]] && [ "$2" -le 1000000 ] || die_usage "not a number of runs (1 to 1000000): $2"
      runs="$2"; shift 2 ;;
    --hooks)
      [ $# -ge 2 ] || die_usage "$1 needs a file"
      [ -f "$2" ] || die_usage "no such file: $2"
      hooks="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift 2 ;;
    --busy) busy=1; shift ;;
    *) take_option "$@" || die_usage "unknown argument: $1"; shift "$TAKEN" ;;
  esac
done
for tool in wine wineserver wineboot iconv; do
  command -v "$tool" >/dev/null || { echo "$PROG: $tool not found (scripts/deps.sh --wine)" >&2; exit 2; }
done

if [ -z "$bin" ]; then
  for wine_preset in win32 wine; do
    cmake --preset "$wine_preset" >/dev/null
    cmake --build --preset "$wine_preset" -j "$(nproc)" >/dev/null
  done
fi
take_bin "$bin" "$preset"
for f in "$root/build/win32/tool/Velfo.exe" "$root/build/wine/bin/fltlib.dll" "$root/build/wine/bin/porttest.exe"; do
  [ -e "$f" ] || { echo "$PROG: $f is missing (run without --bin)" >&2; exit 2; }
done

make_work
chmod 0711 "$WORK"
export WINEPREFIX="$WORK/prefix"
# shellcheck source=scripts/wine-lib.sh
. "$root/scripts/wine-lib.sh"
APP="$WORK/app"
holder_pid=""
hold_fd=""

wine_soak_cleanup() {
  set +e
  stop_busy
  if [ -n "$hold_fd" ]; then exec {hold_fd}>&-; fi
  [ -n "$holder_pid" ] && kill -KILL "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1
  machine_lib_cleanup
}
trap wine_soak_cleanup EXIT

# --- What the sequence calls: defaults for Velfo.exe against the stand-in ----
#
# The soak's prefix, its server and the programs in one folder ($APP) are
# made before anything else: the native round's holder is porttest.exe too.
wine_setup() {
  mkdir -m 0755 "$APP"
  cp "$root/build/win32/tool/Velfo.exe" "$root/build/wine/bin/fltlib.dll" "$root/build/wine/bin/porttest.exe" "$APP/"
  mkdir -m 0700 "$WINEPREFIX"
  wineserver -p # one server for the whole soak, stopped in the cleanup
  wineboot -i >"$WORK/wineboot.log" 2>&1 || fail_setup "wineboot failed: $(tail -n 5 "$WORK/wineboot.log")"
}
# soak_setup: whatever else the client needs, after the native round.
soak_setup() { :; }
# soak_client ARGS...: one run of the client under test.
soak_client() { wine "$APP/Velfo.exe" "$@"; }
# soak_hold: another client that connects, prints "held", and holds the
# port until its standard input ends.
soak_hold() { wine "$APP/porttest.exe" hold; }
# soak_driver stop|start, soak_machine stop|start: the restarts between groups.
soak_driver() { timeout 30 "$STANDIN" driver "$1" >/dev/null; }
soak_machine() {
  if [ "$1" = stop ]; then
    stop_machine || fail_setup "the machine's stop reported: $stop_report"
  else
    launch_machine
  fi
}
if [ -n "$hooks" ]; then
  # shellcheck disable=SC1090
  . "$hooks"
fi

# --- The machine's state ------------------------------------------------------
#
# The accounts give the machine's owner the SID that Wine reports for its own
# user (S-1-5-21-0-0-0-1000), so a per-user entry of "the user running Velfo"
# lists the same from both builds.
new_state() {
  local domain="S-1-5-21-0-0-0"
  rm -rf "$STATE"
  mkdir -m 0700 "$STATE"
  printf '%s\tuser\t%s\n' "$(id -un)" "$domain-1000" "SYSTEM" "S-1-5-18" >"$STATE/accounts"
  printf '%s\tgroup\t%s\n' "Administrators" "S-1-5-32-544" >>"$STATE/accounts"
  chmod 0600 "$STATE/accounts"
}

# --- The sequence ---------------------------------------------------------------
#
# One step a line: "run ARGS..." is a client run, "hold" a run with the port
# held by another client, the others the restarts between groups.  Each
# round leaves the table empty and the network state 1, as it found them.
STEPS=(
  "run /s \\srv\\docs \\??\\C:\\cache\\docs 3"
  "run /s \\srv\\home \\??\\C:\\cache\\home 6"
  "run /s \\srv\\docs\\café \\??\\C:\\cache\\Müller 1"
  "run /q"
  "run /c 0"
  "run /c 1"
  "run /s \\srv\\docs"
  "driver stop"
  "run /q"
  "run /s \\srv\\docs \\??\\C:\\x 1"
  "driver start"
  "run /q"
  "hold /q"
  "run /r \\srv\\docs"
  "run /r \\srv\\home 4"
  "machine stop"
  "run /q"
  "machine start"
  "run /q"
)

# run_step KIND INDEX WORDS...: runs one client step; its output in
# $WORK/out/KIND.INDEX, standard error in .err, exit status in .exit.
run_step() {
  local kind="$1" index="$2" what="$3"
  shift 3
  local out="$WORK/out/$kind.$index" status=0
  local client=(soak_client) holder=(soak_hold)
  if [ "$kind" = native ]; then
    client=("$VELFO")
    holder=(wine "$APP/porttest.exe" hold)
  fi
  # A holder that did not hold the port is judged with the step: its output
  # then differs from the native round's.
  [ "$what" = hold ] && { start_holder "$WORK" "${holder[@]}" || true; }
  "${client[@]}" "$@" </dev/null >"$out" 2>"$out.err" || status=$?
  echo "$status" >"$out.exit"
  cp "$out.err" "$out.client.err"
  if [ "$what" = hold ]; then
    exec {hold_fd}>&-
    hold_fd=""
    local hold_status=0
    wait "$holder_pid" || hold_status=$?
    holder_pid=""
    # The holder's own run is part of the step: it must have held the port
    # and let it go, and said nothing on standard error.
    { cat "$WORK/hold.out"; echo "holder exit $hold_status"; } >"$out.holder"
    cp "$WORK/hold.out" "$out.holder.out"
    echo "$hold_status" >"$out.holder.exit"
    cp "$WORK/hold.err" "$out.holder.err"
    cat "$WORK/hold.err" >>"$out.err"
  fi
}

# do_step KIND INDEX: the step STEPS[INDEX] for native Velfo or the client.
do_step() {
  local kind="$1" index="$2"
  local -a words
  read -r -a words <<<"${STEPS[$index]}"
  case "${words[0]}" in
    run|hold) run_step "$kind" "$index" "${words[@]}" ;;
    driver)
      if [ "$kind" = native ]; then
        timeout 30 "$STANDIN" driver "${words[1]}" >/dev/null || fail_setup "driver ${words[1]} failed"
      else
        soak_driver "${words[1]}" || fail_setup "driver ${words[1]} failed"
      fi ;;
    machine)
      if [ "$kind" = native ]; then
        if [ "${words[1]}" = stop ]; then
          stop_machine || fail_setup "the machine's stop reported: $stop_report"
        else
          launch_machine
        fi
      else
        soak_machine "${words[1]}"
      fi ;;
  esac
}

mkdir "$WORK/out"
wine_setup
[ "$busy" = 0 ] || start_busy

#
# The expected outputs: one native round, on a fresh state with the machine
# started afresh, in the platform's terms.
#
new_state
launch_machine
for index in "${!STEPS[@]}"; do
  do_step native "$index"
done
stop_machine || fail_setup "the machine's stop after the native round reported: $stop_report"
for index in "${!STEPS[@]}"; do
  out="$WORK/out/native.$index"
  [ -f "$out" ] || continue
  [ -s "$out" ] && [ ! -s "$out.err" ] && [ "$(cat "$out.exit")" = 0 ] ||
    fail_setup "native Velfo's step ${STEPS[$index]} failed: $(head -c 300 "$out.err")"
  iconv -f UTF-8 -t CP1252 <"$out" | sed 's/$/\r/' >"$out.expected" || fail_setup "cannot convert ${STEPS[$index]}"
  if [ -f "$out.holder" ]; then
    cmp -s "$out.holder" <(printf 'held\r\nclosed\r\nholder exit 0\n') ||
      fail_setup "the native round's holder: $(head -c 300 "$out.holder")"
  fi
done

#
# The client's rounds.
#
soak_setup
new_state
launch_machine
lost=0
lost_stderr=0
lost_exit=0
lost_empty=0
lost_wrong=0
server_lost=0
done_runs=0
shown=0
start_time=$(date +%s)
# judge INDEX: counts the run just made of step INDEX, lost or not.
judge() {
  local index="$1" out="$WORK/out/wine.$1" expected="$WORK/out/native.$1.expected" problems=()
  [ -s "$out.err" ] && { problems+=("standard error"); lost_stderr=$((lost_stderr + 1)); }
  [ "$(cat "$out.exit")" = 0 ] || { problems+=("exit status $(cat "$out.exit")"); lost_exit=$((lost_exit + 1)); }
  if [ ! -s "$out" ]; then
    problems+=("no output"); lost_empty=$((lost_empty + 1))
  elif ! cmp -s "$out" "$expected"; then
    problems+=("wrong output"); lost_wrong=$((lost_wrong + 1))
  elif [ -f "$out.holder" ] && ! cmp -s "$out.holder" "$WORK/out/native.$index.holder"; then
    problems+=("the holder's output"); lost_wrong=$((lost_wrong + 1))
  fi
  [ ${#problems[@]} -eq 0 ] && return 0
  lost=$((lost + 1))
  if [ "$shown" -lt 20 ]; then
    shown=$((shown + 1))
    echo "LOST  run $done_runs (${STEPS[$index]}): ${problems[*]}"
    [ -s "$out.err" ] && head -n 3 "$out.err" | sed 's/^/  stderr: /'
    if [ -s "$out" ] && ! cmp -s "$out" "$expected"; then
      # diff answers 1 for files that differ: under pipefail that
      # status would end the soak here, without its summary.
      { diff "$expected" "$out" || true; } | head -n 6 | cat -v | sed 's/^/  /'
    fi
  fi
}
# lost_server INDEX: whether the client's run of step INDEX just made, or
# the holder's run beside it, lost its Wine server (is_lost_server).  The
# holder's loss shows as its having said nothing at all: no "held", and
# the client then not refused.
lost_server() {
  local out="$WORK/out/wine.$1"
  is_lost_server "$(cat "$out.exit")" "$out" "$out.client.err" && return 0
  [ -f "$out.holder.out" ] &&
    is_lost_server "$(cat "$out.holder.exit")" "$out.holder.out" "$out.holder.err"
}
round=0
while [ "$done_runs" -lt "$runs" ]; do
  round=$((round + 1))
  for index in "${!STEPS[@]}"; do
    case "${STEPS[$index]}" in
      run\ *|hold\ *)
        [ "$done_runs" -lt "$runs" ] || continue
        done_runs=$((done_runs + 1))
        rm -f "$WORK/out/wine.$index".*
        do_step wine "$index"
        if lost_server "$index"; then
          # Judged no further: the run again, once, is judged as any run.
          server_lost=$((server_lost + 1))
          echo "AGAIN run $done_runs (${STEPS[$index]}): the Wine client lost its server"
          rm -f "$WORK/out/wine.$index".*
          do_step wine "$index"
        fi
        judge "$index" ;;
      *) do_step wine "$index" ;;
    esac
  done
done
soak_machine stop
elapsed=$(( $(date +%s) - start_time ))
reports="$(sanitizer_reports)"
[ -z "$reports" ] || { echo "$PROG: the machine's log has sanitizer reports:"; echo "$reports"; lost=$((lost + 1)); }

allowed="$(server_losses_allowed "$done_runs")"
echo "$PROG: $done_runs runs in $round rounds, $lost lost ($lost_stderr with standard error, $lost_exit with an exit status, $lost_empty without output, $lost_wrong with wrong output), $server_lost lost their Wine server and ran again (at most $allowed allowed), ${elapsed} s$([ "$busy" = 0 ] || echo ", every core busy ($busy_count busy loops)")"
if [ "$server_lost" -gt "$allowed" ]; then
  echo "$PROG: more runs lost their Wine server than a loaded machine makes them lose: $server_lost of $done_runs"
  exit 1
fi
[ "$lost" -eq 0 ]
