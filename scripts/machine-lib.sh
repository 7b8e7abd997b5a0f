# What the attack scripts (soak.sh, porttraffic.sh, hostilepaths.sh,
# badvalues.sh) share: the programs they run, one work directory of their
# own that holds the machine's state directory and is removed at the end, and
# a machine started in the foreground of a child of the script, so that the
# script knows its pid, samples its memory and never leaves it running.
# Sourced, not run.  The caller sets PROG (its name in messages) first.

# The options every attack script has, and their defaults.
seed=""
bin=""
preset=debug

die_usage() { echo "$PROG.sh: $*" >&2; echo "Try 'scripts/$PROG.sh --help'." >&2; exit 2; }

# take_option WORD...: takes one of the options every attack script has
# (-h/--help, which prints the script's opening comment and exits;
# --preset P, --bin DIR, and --seed N in a script that sets SEEDED=1) into
# preset, bin or seed, and sets TAKEN to the number of words it used; returns
# 1, with TAKEN 0, when the first word is none of them.
take_option() {
  TAKEN=0
  case "$1" in
    -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --seed)
      [ "${SEEDED:-0}" = 1 ] || return 1
      [ $# -ge 2 ] || die_usage "$1 needs a number"
      [[ "$2" =~ ^[0-9]{1,9}$ ]] || die_usage "not a seed: $2"
      seed="$2" ;;
    --preset)
      [ $# -ge 2 ] || die_usage "$1 needs a preset"
      case "$2" in debug|asan|tsan) preset="$2" ;; *) die_usage "not a preset for this run: $2 (debug, asan or tsan)" ;; esac ;;
    --bin)
      [ $# -ge 2 ] || die_usage "$1 needs a directory"
      bin="$2" ;;
    *) return 1 ;;
  esac
  TAKEN=2
}

# take_bin DIR PRESET: sets BIN to DIR, or builds PRESET (debug when empty)
# into build/PRESET/bin when DIR is empty; then STANDIN and VELFO.
take_bin() {
  local dir="$1" preset="${2:-debug}"
  if [ -z "$dir" ]; then
    scripts/deps.sh
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
    dir="$PWD/build/$preset/bin"
  fi
  [ -d "$dir" ] || { echo "$PROG: no such directory: $dir" >&2; exit 2; }
  BIN="$(cd "$dir" && pwd)"
  local program
  for program in standin Velfo Gorvane.so; do
    [ -e "$BIN/$program" ] || { echo "$PROG: $BIN/$program is missing" >&2; exit 2; }
  done
  STANDIN="$BIN/standin"
  VELFO="$BIN/Velfo"
}

# make_work: the work directory ($WORK) with the state directory ($STATE) in
# it, and the traps that take everything down on any exit.
machine_pid=""
extra_pids=()
make_work() {
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/gorvane-$PROG.XXXXXX")"
  STATE="$WORK/state"
  export STANDIN_STATE="$STATE"
  trap machine_lib_cleanup EXIT
  trap 'exit 2' INT TERM HUP
}

machine_lib_cleanup() {
  set +e
  local pid
  for pid in "${extra_pids[@]}"; do
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
  done
  for pid in "${extra_pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ -n "$machine_pid" ]; then
    kill -KILL "$machine_pid" 2>/dev/null
    wait "$machine_pid" 2>/dev/null
  fi
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
}

fail_setup() {
  echo "$PROG: $*" >&2
  [ -f "$WORK/machine.log" ] && tail -n 20 "$WORK/machine.log" >&2
  exit 2
}

# launch_machine [ARGS...]: starts the machine in the foreground of a child
# and returns once it answers on its control socket.
launch_machine() {
  "$STANDIN" start --foreground "$@" </dev/null >>"$WORK/machine.log" 2>&1 &
  machine_pid=$!
  local i
  for i in $(seq 1 300); do
    if timeout 10 "$STANDIN" status >/dev/null 2>&1; then return 0; fi
    kill -0 "$machine_pid" 2>/dev/null || fail_setup "the machine stopped while starting"
    sleep 0.05
  done
  fail_setup "the machine did not become ready in 15 s"
}

# stop_machine: `standin stop`, which reports what was left behind; returns
# its status (1 also when the machine's own process did not exit 0, as when
# a sanitizer reported), the report in $stop_report.
stop_report=""
stop_machine() {
  local status=0 exit_status=0
  stop_report="$(timeout 60 "$STANDIN" stop 2>&1)" || status=$?
  wait "$machine_pid" 2>/dev/null || exit_status=$?
  machine_pid=""
  if [ "$status" -eq 0 ] && [ "$exit_status" -ne 0 ]; then
    stop_report="the machine exited with status $exit_status"
    status=1
  fi
  return "$status"
}

# sanitizer_reports: what ASan, UBSan or TSan wrote into the machine's log.
sanitizer_reports() {
  grep -E 'ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer|runtime error:' \
    "$WORK/machine.log" 2>/dev/null | head -n 5 || true
}

# status_field NAME: the first number of the machine's /proc status line
# NAME (0 once it is gone).  The file is read in one go: bash's read takes a
# /proc file a piece at a time, and a file that changes between two pieces
# can lose the line.
status_field() {
  local value
  value="$(awk -v name="$1:" '$1 == name { print $2; exit }' "/proc/$machine_pid/status" 2>/dev/null)" || true
  echo "${value:-0}"
}

# rss_kb: the machine's resident set in kB (0 once it is gone).
rss_kb() { status_field VmRSS; }

# threads_of: the machine's thread count (0 once it is gone).
threads_of() { status_field Threads; }

PARAMETERS='SYSTEM\CurrentControlSet\Services\Gorvane\Parameters'
