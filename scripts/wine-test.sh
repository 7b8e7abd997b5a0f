#!/usr/bin/env bash
# Runs the end-to-end cases of tests/wine/cases.sh with native Velfo and with
# the cross-built Velfo.exe under Wine, each against the same fresh machine,
# and compares their standard output byte for byte and the state each left;
# then porttest.exe checks the test fltlib.dll's port handles.
# Usage: scripts/wine-test.sh [--no-build] [PATTERN]
#   --no-build  take build/debug, build/win32 and build/wine as they are
#   PATTERN     run only the cases whose name contains PATTERN
#   GORVANE_PACKAGE=DIR  run the signed Velfo.exe of the package that
#               scripts/package.sh built in DIR, as it ships; .ci/run sets it
#
# Velfo.exe's C runtime writes "\n" as CR LF (text mode) and narrow text in
# the ANSI code page, 1252 under Wine; native Velfo writes LF and UTF-8.  So
# the native output, each LF made CR LF and UTF-8 made code page 1252, must
# equal the Wine output exactly.  Wine runs in a prefix of its own in a
# temporary directory; every machine and Wine process started here is
# stopped at the end.  Needs wine (scripts/deps.sh --wine).
#
# A Wine run whose client lost its connection to the wineserver (no output,
# exit status 0, and on standard error exactly the line WINE_LOST_LINE of
# scripts/wine-lib.sh), lost before any code of the program ran, is run
# again once and counted; the test fails when more runs than
# server_losses_allowed did so.  Any other failure fails its case at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

build=1
pattern=""
for arg in "$@"; do
  case "$arg" in
    -h|--help) sed -n '2,/^[^#]/p' "$0" | sed -n 's/^# \{0,1\}//p'; exit 0 ;;
    --no-build) build=0 ;;
    -*) echo "wine-test.sh: unknown option: $arg" >&2; exit 2 ;;
    *) [ -z "$pattern" ] || { echo "wine-test.sh: one PATTERN at most" >&2; exit 2; }; pattern="$arg" ;;
  esac
done
for tool in wine wineserver wineboot iconv; do
  command -v "$tool" >/dev/null || { echo "wine-test.sh: $tool not found (scripts/deps.sh --wine)" >&2; exit 2; }
done

if [ "$build" = 1 ]; then
  jobs="$(nproc)"
  for preset in debug win32 wine; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs" >/dev/null
  done
fi
native_bin="$root/build/debug/bin"
velfo_dir="$root/build/win32/tool"
if [ -n "${GORVANE_PACKAGE:-}" ]; then
  [ -d "$GORVANE_PACKAGE" ] || { echo "wine-test.sh: GORVANE_PACKAGE=$GORVANE_PACKAGE is no folder (scripts/package.sh builds it)" >&2; exit 2; }
  velfo_dir="$(cd "$GORVANE_PACKAGE" && pwd)"
fi
for f in "$native_bin/Velfo" "$native_bin/standin" "$velfo_dir/Velfo.exe" "$velfo_dir/Velfo.pdb" \
         "$root/build/wine/bin/fltlib.dll" "$root/build/wine/bin/porttest.exe"; do
  [ -e "$f" ] || { echo "wine-test.sh: $f missing (run without --no-build)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/gorvane-wine.XXXXXX)"
chmod 0711 "$work" # another user's run may pass through, not look inside
state="$work/state"
holder_pid=""
hold_fd=""

export STANDIN_STATE="$state"
export WINEPREFIX="$work/prefix"
# shellcheck source=scripts/wine-lib.sh
. "$root/scripts/wine-lib.sh"

stranger_uid=65534
stranger_prefix="$work/stranger-prefix"
as_stranger() {
  setpriv --reuid="$stranger_uid" --regid="$stranger_uid" --clear-groups \
    env HOME="$stranger_prefix" WINEPREFIX="$stranger_prefix" USER="$(id -un "$stranger_uid")" "$@"
}

machine() { "$native_bin/standin" "$@"; }

release_holder() {
  if [ -n "$hold_fd" ]; then
    exec {hold_fd}>&-
    hold_fd=""
  fi
  if [ -n "$holder_pid" ]; then
    wait "$holder_pid" || true
    holder_pid=""
  fi
}

cleanup() {
  set +e
  release_holder
  machine status >/dev/null 2>&1 && machine stop >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1
  [ -d "$stranger_prefix" ] && as_stranger wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

#
# The Wine programs run from one folder: Velfo.exe with the test fltlib.dll
# beside it, readable by the other user of the "stranger" cases.
#
app="$work/app"
mkdir -m 0755 "$app"
cp "$velfo_dir/Velfo.exe" "$root/build/wine/bin/fltlib.dll" "$root/build/wine/bin/porttest.exe" "$app/"
chmod 0644 "$app"/*
mkdir -m 0700 "$WINEPREFIX"
wineserver -p # one server for every run, stopped in cleanup
wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; echo "wine-test.sh: wineboot failed" >&2; exit 1; }

# The starting states (new_state, the fill_ routines) are shared with
# scripts/winekernel-test.sh.
# shellcheck source=tests/wine/templates.sh
source "$root/tests/wine/templates.sh"

templates="$work/templates"
mkdir "$templates"
make_template() {
  local name="$1"
  shift
  new_state "$state"
  machine start >/dev/null
  "$@"
  machine stop >/dev/null
  mv "$state" "$templates/$name"
}
make_template empty fill_nothing
make_template entries fill_entries
make_template many fill_many
make_template big fill_big

#
# What a run left: the stored entries, the table as native Velfo lists it,
# an open that a deferred entry and the network state decide, and the
# machine's stop (a leak report fails it).
#
after_run() {
  local out="$1" status=0
  {
    machine reg query 'SYSTEM\CurrentControlSet\Services\Gorvane\Parameters' Velformation 2>&1 || echo "exit $?"
    "$native_bin/Velfo" /q
    machine open '\\srv\docs\a.txt' 2>&1 || echo "exit $?"
  } >"$out"
  machine stop >>"$out" 2>&1 || status=$?
  echo "stop exit $status" >>"$out"
}

stranger_ready=0
prepare_stranger() {
  [ "$stranger_ready" = 1 ] && return 0
  mkdir -m 0700 "$stranger_prefix"
  chown "$stranger_uid:$stranger_uid" "$stranger_prefix"
  as_stranger wineserver -p
  as_stranger wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; echo "wine-test.sh: wineboot failed" >&2; exit 1; }
  stranger_ready=1
}

#
# Runs that lost their Wine server (WINE_LOST_LINE), each run again once.
#
server_lost=0
wine_runs=0

#
# One run of one case: BUILD (native or wine), STATE, ACTION, arguments; the
# standard output lands in $out.BUILD, the exit status in $out.BUILD.exit,
# what the run left in $out.BUILD.after.
#
run_one() {
  local kind="$1" template="$2" action="$3" out="$4"
  shift 4
  local program=("$native_bin/Velfo")
  [ "$kind" = wine ] && program=(wine "$app/Velfo.exe")

  cp -a "$templates/$template" "$state"
  if [ "$action" != nomachine ]; then
    machine start >/dev/null
  fi
  case "$action" in
    nodriver) machine driver stop >/dev/null ;;
    held)
      if ! start_holder "$work" wine "$app/porttest.exe" hold && holder_lost_server "$work"; then
        server_lost=$((server_lost + 1))
        echo "again $name: the holder's Wine client lost its server"
        start_holder "$work" wine "$app/porttest.exe" hold || true
      fi
      if ! grep -q '^held' "$work/hold.out"; then
        echo "wine-test.sh: porttest.exe hold did not hold the port:" >&2
        cat "$work/hold.out" "$work/hold.err" >&2
        exit 1
      fi
      ;;
    stranger)
      chmod 0755 "$state" # the other user reaches the port; the port's own check refuses it
      program=(as_stranger "${program[@]}")
      ;;
    writable) chmod 0777 "$state" ;;
    symlink)
      ln -sfn "$state" "$work/state-link"
      program=(env STANDIN_STATE="$work/state-link" "${program[@]}")
      ;;
  esac

  local status=0
  "${program[@]}" "$@" </dev/null >"$out.$kind" 2>"$out.$kind.err" || status=$?
  echo "$status" >"$out.$kind.exit"

  release_holder
  [ "$action" = writable ] && chmod 0700 "$state"
  rm -f "$work/state-link"
  if [ "$action" = nomachine ]; then
    echo "no machine" >"$out.$kind.after"
  else
    after_run "$out.$kind.after"
  fi
  rm -rf "$state"
}

#
# Whether Wine's output is the native output in the platform's terms: CR LF
# for each LF, code page 1252 for UTF-8.
#
same_output() {
  local native="$1" wine="$2"
  iconv -f UTF-8 -t CP1252 <"$native" >"$native.1252" || return 1
  sed 's/$/\r/' <"$native.1252" >"$native.expected"
  cmp -s "$native.expected" "$wine"
}

#
# The comparison sees a difference of one byte.
#
printf 'Successfully set filter \\srv\\docs\n' >"$work/check.native"
printf 'Successfully set filter \\srv\\docs\r\n' >"$work/check.wine"
same_output "$work/check.native" "$work/check.wine" || { echo "wine-test.sh: the comparison is broken" >&2; exit 1; }
printf 'Successfully set filter \\srv\\dOcs\r\n' >"$work/check.wine"
if same_output "$work/check.native" "$work/check.wine"; then
  echo "wine-test.sh: the comparison misses a changed byte" >&2
  exit 1
fi

passed=0
failed=0
skipped=0
#
# The line where two outputs first differ, from each, byte by byte.
#
show_difference() {
  local expected="$1" got="$2" line
  line="$( (cmp "$expected" "$got" 2>&1 || true) | sed -n 's/.* line \([0-9]*\).*/\1/p')"
  [ -n "$line" ] || line=1
  echo "  --- line $line, native as Wine should write it, then wine:"
  sed -n "${line}p" "$expected" | od -An -c | head -n 12 | sed 's/^/  /'
  sed -n "${line}p" "$got" | od -An -c | head -n 12 | sed 's/^/  /'
}
case_() {
  local name="$1" template="$2" action="$3"
  shift 3
  [ -n "$pattern" ] && [[ "$name" != *"$pattern"* ]] && return 0
  if [ "$action" = stranger ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
      echo "skip  $name (needs root and setpriv to run as another user)"
      skipped=$((skipped + 1))
      return 0
    fi
    prepare_stranger
  fi
  local out="$work/case"
  rm -f "$out".*
  run_one native "$template" "$action" "$out" "$@"
  run_one wine "$template" "$action" "$out" "$@"
  wine_runs=$((wine_runs + 1))
  if is_lost_server "$(cat "$out.wine.exit")" "$out.wine" "$out.wine.err"; then
    server_lost=$((server_lost + 1))
    echo "again $name: the Wine client lost its server"
    run_one wine "$template" "$action" "$out" "$@"
  fi

  local problems=()
  [ "$(cat "$out.native.exit")" = 0 ] || problems+=("native exit status $(cat "$out.native.exit")")
  [ "$(cat "$out.wine.exit")" = 0 ] || problems+=("wine exit status $(cat "$out.wine.exit")")
  [ -s "$out.native" ] || problems+=("no native output")
  same_output "$out.native" "$out.wine" || problems+=("standard output differs")
  cmp -s "$out.native.after" "$out.wine.after" || problems+=("the runs left different states")
  grep -q '^stop exit 0$' "$out.native.after" || [ "$action" = nomachine ] || problems+=("the machine's stop failed")

  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok    $name"
    passed=$((passed + 1))
    return 0
  fi
  echo "FAIL  $name: ${problems[*]}"
  printf '  arguments:'; printf ' [%.60s]' "$@"; echo
  if [ -f "$out.native.expected" ] && ! cmp -s "$out.native.expected" "$out.wine"; then
    show_difference "$out.native.expected" "$out.wine"
  fi
  [ -s "$out.wine.err" ] && { echo "  --- wine standard error"; head -n 10 "$out.wine.err" | sed 's/^/  /'; }
  if ! cmp -s "$out.native.after" "$out.wine.after"; then
    echo "  --- state after (native, then wine)"
    diff "$out.native.after" "$out.wine.after" | head -n 20 | sed 's/^/  /' || true
  fi
  failed=$((failed + 1))
}

# shellcheck source=tests/wine/cases.sh
source "$root/tests/wine/cases.sh"

#
# The test fltlib.dll's handles, in one process under Wine.
#
if [ -z "$pattern" ] || [[ "porttest close" == *"$pattern"* ]]; then
  cp -a "$templates/empty" "$state"
  machine start >/dev/null
  status=0
  wine "$app/porttest.exe" close </dev/null >"$work/porttest.out" 2>"$work/porttest.err" || status=$?
  wine_runs=$((wine_runs + 1))
  if is_lost_server "$status" "$work/porttest.out" "$work/porttest.err"; then
    server_lost=$((server_lost + 1))
    echo "again porttest close: the Wine client lost its server"
    status=0
    wine "$app/porttest.exe" close </dev/null >"$work/porttest.out" 2>"$work/porttest.err" || status=$?
  fi
  cat "$work/porttest.err" >>"$work/porttest.out"
  if [ "$status" = 0 ]; then
    echo "ok    porttest close"
    passed=$((passed + 1))
  else
    echo "FAIL  porttest close"
    sed 's/^/  /' "$work/porttest.out"
    failed=$((failed + 1))
  fi
  machine stop >/dev/null || { echo "FAIL  the machine's stop after porttest"; failed=$((failed + 1)); }
  rm -rf "$state"
fi

#
# A crash of Velfo.exe is reported with routine, file and line: with a
# fltlib.dll whose connect faults (tests/wine/faultlib.c) beside it and
# Velfo.pdb, Wine's debugger must name Velfo's main in Velfo.cpp.
#
if [ -z "$pattern" ] || [[ "crash report" == *"$pattern"* ]]; then
  crash="$work/crash"
  mkdir "$crash"
  cp "$velfo_dir/Velfo.exe" "$velfo_dir/Velfo.pdb" "$crash/"
  i686-w64-mingw32-gcc -O1 -fno-omit-frame-pointer -Wall -Wextra -Werror -shared -Wl,--kill-at \
    -o "$crash/fltlib.dll" "$root/tests/wine/faultlib.c"
  # The debugger writes its report where the program's output goes.
  wine "$crash/Velfo.exe" /q </dev/null >"$crash/out" 2>&1 || true
  tr -d '\r' <"$crash/out" | awk '/^Unhandled exception:/ { print } /^Backtrace:/ { bt = 1; print; next }
    bt && /^(=>| +)[0-9]+ 0x/ { if (++n <= 4) print; next } bt { exit }' >"$crash/report"
  if grep -qE ' main\+0x[0-9a-f]+.*\[.*tool.Velfo\.cpp:[1-9][0-9]*\] in velfo' "$crash/report"; then
    echo "ok    crash report of Velfo.exe names main in Velfo.cpp with its line"
    passed=$((passed + 1))
  else
    echo "FAIL  crash report of Velfo.exe: no frame of main in Velfo.cpp with its line"
    failed=$((failed + 1))
  fi
  sed 's/^/  /' "$crash/report"
fi

allowed="$(server_losses_allowed "$wine_runs")"
echo "wine-test.sh: $passed passed, $failed failed, $skipped skipped, $server_lost Wine runs lost their server and ran again (at most $allowed allowed)"
if [ "$server_lost" -gt "$allowed" ]; then
  echo "wine-test.sh: more Wine runs lost their server than a loaded machine makes them lose: $server_lost of $wine_runs"
  exit 1
fi
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
