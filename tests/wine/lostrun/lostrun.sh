#!/usr/bin/env bash
# The lost run, reproduced: small programs under Wine, each run again and
# again in turn under one persistent wineserver, optionally with every core
# busy, and every run sorted by what it left: the expected output, the Wine
# client's loss of its server (no output, exit status 0, and on standard
# error exactly the line WINE_LOST_LINE of scripts/wine-lib.sh), or any other
# failure.
# Usage: tests/wine/lostrun/lostrun.sh [-n RUNS] [-j LOOPS] [--busy] [--keep DIR | --trace DIR] [PROGRAM...]
#   -n RUNS      runs of each program in each loop (default 1000)
#   -j LOOPS     loops at once, all under the one wineserver (default 1)
#   --busy       one busy loop a core, plus one, for the whole loop
#   --keep DIR   the files of every run that was not ok, its standard output
#                and error, as DIR/PROGRAM.LOOP.N.out and .err
#   --trace DIR  as --keep, and strace -f of the wineserver (its socket
#                calls, closes and exits) into DIR/server.strace
#   --end-server SIGNAL
#                sends the prefix's wineserver SIGNAL (TERM, KILL) every 2.5 s
#                while the loops run; the next client starts a new one.  With
#                TERM, clients that connect while the server ends print the
#                line of the lost server
#   PROGRAM      hello          hello.exe: one printf, built as Velfo.exe is
#                               (mingw-w64 g++, -O3, -static, msvcrt)
#                hello-trivial  the same importing and calling a Winelib DLL
#                               that does nothing (trivial.dll)
#                hello-fltlib   the same importing the test fltlib.dll,
#                               never calling it
#                velfo-usage    Velfo.exe /x: its usage line (fltlib.dll
#                               loaded, never called)
#                cmd-echo       Wine's own cmd.exe /c echo hello
#                (default: all five)
# The programs come from build/wine/bin/lostrun (the wine preset), Velfo.exe
# from build/win32.  Prints a line per program and exits 0 when no run failed
# in another way than the lost server, 1 otherwise, 2 on setup errors.
# The prefix is its own, in a temporary directory.  When it ends, also on
# SIGINT, SIGTERM or SIGHUP, it stops the prefix's wineserver (wineserver -k)
# and then ends every process left of its prefix and of this user, found by
# the WINEPREFIX in its environment (/proc/PID/environ), and says how many:
# a server ended under its clients (--end-server) leaves that server's
# services.exe, winedevice.exe, explorer.exe and the like behind, each in a
# session of its own, which no later server knows of.  Nothing else is
# touched: no other prefix's processes, no process of another user.
set -euo pipefail
cd "$(dirname "$0")/../../.."
root="$PWD"

runs=1000
jobs=1
busy=0
trace=""
keep=""
end_signal=""
programs=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -n) [[ "${2:-}" =~ ^[1-9][0-9]{0,6}$ ]] || { echo "lostrun.sh: -n needs a number of runs" >&2; exit 2; }
        runs="$2"; shift 2 ;;
    -j) [[ "${2:-}" =~ ^[1-9][0-9]?$ ]] || { echo "lostrun.sh: -j needs a number of loops" >&2; exit 2; }
        jobs="$2"; shift 2 ;;
    --busy) busy=1; shift ;;
    --end-server) [[ "${2:-}" =~ ^(TERM|KILL)$ ]] || { echo "lostrun.sh: --end-server needs TERM or KILL" >&2; exit 2; }
                  end_signal="$2"; shift 2 ;;
    --trace|--keep) [ -n "${2:-}" ] || { echo "lostrun.sh: $1 needs a directory" >&2; exit 2; }
             mkdir -p "$2"; keep="$(cd "$2" && pwd)"; [ "$1" = --keep ] || trace="$keep"; shift 2 ;;
    hello|hello-trivial|hello-fltlib|velfo-usage|cmd-echo) programs+=("$1"); shift ;;
    *) echo "lostrun.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ ${#programs[@]} -gt 0 ] || programs=(hello hello-trivial hello-fltlib velfo-usage cmd-echo)
lost_bin="$root/build/wine/bin/lostrun"
for f in "$lost_bin/hello.exe" "$lost_bin/hello-trivial.exe" "$lost_bin/hello-fltlib.exe" \
         "$lost_bin/trivial.dll" "$root/build/wine/bin/fltlib.dll" "$root/build/win32/tool/Velfo.exe"; do
  [ -e "$f" ] || { echo "lostrun.sh: $f is missing (build the win32 and wine presets)" >&2; exit 2; }
done
[ -z "$trace" ] || command -v strace >/dev/null || { echo "lostrun.sh: strace not found" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/gorvane-lostrun.XXXXXX")"
export WINEPREFIX="$work/prefix"
# shellcheck source=scripts/wine-lib.sh
. "$root/scripts/wine-lib.sh"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;trivial=n"
strace_pid=""
loop_pids=()
# reap_prefix: ends (SIGKILL) every process of this user, other than this
# shell, whose environment holds exactly WINEPREFIX=$WINEPREFIX: every Wine
# process of the prefix (and any program started here after the export),
# whichever server started it; in rounds until a round finds none, at most
# 5 s.  Reads /proc with the shell's own builtins, so that it starts no
# process that would carry the prefix itself.  Prints how many it ended.
reap_prefix() {
  local want="WINEPREFIX=$WINEPREFIX" dir pid var round found
  local -A reaped=()
  for ((round = 0; round < 50; round++)); do
    found=0
    for dir in /proc/[0-9]*; do
      pid="${dir#/proc/}"
      if [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] || [ ! -O "$dir" ]; then continue; fi
      while IFS= read -r -d '' var; do
        [ "$var" = "$want" ] || continue
        kill -KILL "$pid" 2>/dev/null && { found=1; reaped[$pid]=1; }
        break
      done 2>/dev/null <"$dir/environ"
    done
    [ "$found" = 1 ] || break
    sleep 0.1
  done
  echo "${#reaped[@]}"
}
cleanup() {
  set +e
  for pid in "${loop_pids[@]}"; do kill "$pid" 2>/dev/null; done
  stop_busy
  [ -n "$strace_pid" ] && kill "$strace_pid" 2>/dev/null && wait "$strace_pid" 2>/dev/null
  [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1
  local reaped
  reaped="$(reap_prefix)"
  [ "$reaped" = 0 ] || echo "lostrun.sh: ended $reaped processes of its prefix that its wineserver did not"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

# server_of_prefix: the pid of the prefix's wineserver, the one whose
# working directory is named after the prefix's device and inode.
server_of_prefix() {
  local dir pid
  dir="server-$(stat -c '%D' "$WINEPREFIX")-$(printf '%x' "$(stat -c '%i' "$WINEPREFIX")")"
  for pid in $(pgrep -U "$(id -u)" wineserver); do
    if [[ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" == */"$dir" ]]; then echo "$pid"; fi
  done
}

app="$work/app"
mkdir "$app"
cp "$lost_bin"/hello*.exe "$lost_bin/trivial.dll" "$root/build/wine/bin/fltlib.dll" "$root/build/win32/tool/Velfo.exe" "$app/"
mkdir -m 0700 "$WINEPREFIX"
wineserver -p
wineboot -i >"$work/wineboot.log" 2>&1 || { tail -n 5 "$work/wineboot.log" >&2; echo "lostrun.sh: wineboot failed" >&2; exit 2; }
if [ -n "$trace" ]; then
  server_pid="$(server_of_prefix)"
  [ -n "$server_pid" ] || { echo "lostrun.sh: no wineserver for the prefix" >&2; exit 2; }
  strace -f -tt -p "$server_pid" -e trace=accept,accept4,recvmsg,sendmsg,close,shutdown,exit_group,kill \
    -o "$trace/server.strace" 2>/dev/null &
  strace_pid=$!
  sleep 1
fi

run_program() {
  case "$1" in
    hello|hello-trivial|hello-fltlib) wine "$app/$1.exe" ;;
    velfo-usage) wine "$app/Velfo.exe" /x ;;
    cmd-echo) wine cmd.exe /c echo hello ;;
  esac
}
expected_of() {
  case "$1" in
    velfo-usage) printf 'Usage: Velfo [/s | /r | /q | /d] <reparse filter name> <reparse name> <Flags>\r\n' ;;
    *) printf 'hello\r\n' ;;
  esac
}
for p in "${programs[@]}"; do expected_of "$p" >"$work/$p.expected"; done
# loop K: loop K's runs, one result line a run into $work/results.K: "ok P",
# "lost P N PID TIME" or "fail P N PID STATUS BYTES K", and each run that was
# not ok kept as $work/kept/P.K.N.out and .err.
mkdir "$work/kept"
loop() {
  local k="$1" n p status run_pid out="$work/run.$1.out" err="$work/run.$1.err"
  for ((n = 1; n <= runs; n++)); do
    for p in "${programs[@]}"; do
      status=0
      run_program "$p" </dev/null >"$out" 2>"$err" &
      run_pid=$!
      wait "$run_pid" || status=$?
      if [ "$status" = 0 ] && [ ! -s "$err" ] && cmp -s "$out" "$work/$p.expected"; then
        echo "ok $p"
        continue
      fi
      if is_lost_server "$status" "$out" "$err"; then
        echo "lost $p $n $run_pid $(date -u +%T.%N | cut -c1-15)"
      else
        echo "fail $p $n $run_pid $status $(wc -c <"$out") $k"
      fi
      cp "$out" "$work/kept/$p.$k.$n.out"
      cp "$err" "$work/kept/$p.$k.$n.err"
    done
  done >"$work/results.$k"
}
[ "$busy" = 0 ] || start_busy
start_time=$(date +%s)
for ((k = 1; k <= jobs; k++)); do
  loop "$k" &
  loop_pids+=($!)
done
if [ -n "$end_signal" ]; then
  ended=0
  while sleep 2.5; do
    running=0
    for pid in "${loop_pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
    [ "$running" = 1 ] || break
    for pid in $(server_of_prefix); do kill "-$end_signal" "$pid" 2>/dev/null && ended=$((ended + 1)); done
  done
  echo "lostrun.sh: the wineserver ended $ended times with SIG$end_signal"
fi
for pid in "${loop_pids[@]}"; do wait "$pid"; done
elapsed=$(( $(date +%s) - start_time ))
stop_busy
cat "$work"/results.* >"$work/results"
[ -z "$keep" ] || cp "$work"/kept/* "$keep/" 2>/dev/null || true
{ grep -v '^ok ' "$work/results" || true; } | while read -r kind p n pid rest; do
  case "$kind" in
    lost) echo "lost  $p run $n (pid $pid, $rest)" ;;
    fail)
      read -r status bytes k <<<"$rest"
      echo "FAIL  $p run $n (pid $pid): exit $status, $bytes bytes out"
      head -n 2 "$work/kept/$p.$k.$n.err" | sed 's/^/  stderr: /' ;;
  esac
done
fails=0
for p in "${programs[@]}"; do
  ok=$(grep -c "^ok $p\$" "$work/results" || true)
  lost=$(grep -c "^lost $p " "$work/results" || true)
  other=$(grep -c "^fail $p " "$work/results" || true)
  echo "lostrun.sh: $p: $((runs * jobs)) runs, $ok ok, $lost lost the server, $other failed otherwise"
  fails=$((fails + other))
done
echo "lostrun.sh: $((runs * jobs * ${#programs[@]})) runs in $elapsed s, $jobs loop(s) at once$([ "$busy" = 1 ] && echo ", every core busy ($busy_count busy loops)")"
[ "$fails" -eq 0 ]
