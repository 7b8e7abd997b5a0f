# shellcheck shell=bash
# What scripts/wine-test.sh and scripts/wine-soak.sh share: the environment
# in which they run Velfo.exe under Wine, in the prefix WINEPREFIX that the
# caller exports first, and the client that holds the port for a run that
# must find it held; and, with scripts/winekernel-test.sh and
# tests/wine/lostrun, how a run that lost its Wine server is told apart.
# Sourced, not run.
export LC_ALL=C.UTF-8 # Wine reads the arguments as UTF-8 and hands them on in code page 1252
export WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;fltlib=n" # no Mono or Gecko; our fltlib.dll beside the program
unset DISPLAY WAYLAND_DISPLAY
USER="$(id -un)" # Wine's user name is $USER, native Velfo's the login name
export USER

# start_holder DIR COMMAND...: runs COMMAND, a client that prints "held" once
# it holds the port and lets it go when its standard input ends, in the
# background, its standard input the FIFO DIR/hold.in, its output in
# DIR/hold.out and its standard error in DIR/hold.err; sets holder_pid, and
# hold_fd to the FIFO's writing end (closing it lets the holder go).
# Returns 1 when the holder ended or had not said "held" within 20 s.
start_holder() {
  local dir="$1" tries=0
  shift
  rm -f "$dir/hold.in"
  mkfifo "$dir/hold.in"
  "$@" <"$dir/hold.in" >"$dir/hold.out" 2>"$dir/hold.err" &
  holder_pid=$!
  exec {hold_fd}>"$dir/hold.in"
  until grep -q '^held' "$dir/hold.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 400 ] || ! kill -0 "$holder_pid" 2>/dev/null; then
      return 1
    fi
    sleep 0.05
  done
}

# holder_lost_server DIR: whether the holder that start_holder DIR just
# started, which did not say "held", has ended with the signature of a lost
# server (is_lost_server below); it is then waited for and its FIFO closed,
# so that start_holder may start it again.  A holder still running is not.
holder_lost_server() {
  local status=0
  kill -0 "$holder_pid" 2>/dev/null && return 1
  wait "$holder_pid" || status=$?
  holder_pid=""
  exec {hold_fd}>&-
  hold_fd=""
  is_lost_server "$status" "$1/hold.out" "$1/hold.err"
}

# A run that lost its Wine server: Wine's client found its connection to the
# wineserver reset at its first receive, before any code of the program
# ran, printed this line and ended the process (docs/wine.md, "Lost runs on
# a loaded machine").
WINE_LOST_LINE='wine client error:0: recvmsg: Connection reset by peer'

# is_lost_server STATUS OUT ERR: whether a run that exited with STATUS, its
# standard output the file OUT and its standard error the file ERR, has
# exactly that signature: exit status 0, no output at all, and on standard
# error that one line and nothing else.  Any other failure is not this one.
is_lost_server() {
  [ "$1" = 0 ] && [ -f "$2" ] && [ ! -s "$2" ] && [ -f "$3" ] &&
    [ "$(cat "$3")" = "$WINE_LOST_LINE" ] && [ "$(wc -l <"$3")" -eq 1 ]
}

# server_losses_allowed RUNS: how many runs of RUNS may lose their server
# (each run again once) before the harness fails: 2 in 100, and at least 3.
# A quiet machine loses none in 10,000 runs, a loaded one was reported to
# lose about 3 in 1,000 (docs/wine.md), so a count above this is not the
# machine's load but a fault that looks like it.
server_losses_allowed() {
  local allowed=$(($1 / 50))
  [ "$allowed" -ge 3 ] || allowed=3
  echo "$allowed"
}

# start_busy: keeps every core busy, one shell busy loop a core plus one, in
# the background; busy_pids and busy_count say what runs.  Each loop looks
# every few thousand turns whether the shell that started it still runs and
# ends when it does not, so no loop outlives its script, even one killed
# without a chance to clean up.  stop_busy ends them.
busy_pids=()
busy_count=0
start_busy() {
  local i owner=$$
  busy_count=$(($(nproc) + 1))
  for ((i = 0; i < busy_count; i++)); do
    (
      trap - EXIT INT TERM HUP
      while kill -0 "$owner" 2>/dev/null; do
        for ((turn = 0; turn < 20000; turn++)); do :; done
      done
    ) </dev/null >/dev/null 2>&1 &
    busy_pids+=($!)
  done
}
stop_busy() {
  local pid
  for pid in "${busy_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
