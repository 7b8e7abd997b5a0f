# shellcheck shell=bash
# What scripts/wine-test.sh and scripts/wine-soak.sh share: the environment
# in which they run Velfo.exe under Wine, in the prefix WINEPREFIX that the
# caller exports first, and the client that holds the port for a run that
# must find it held.  Sourced, not run.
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
