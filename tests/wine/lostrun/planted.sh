#!/usr/bin/env bash
# Shows that scripts/wine-soak.sh tells a run that lost its Wine server
# apart from a fault of ours, with runs planted by planted-hooks.sh:
#   1. two runs of Velfo.exe and one of the holder with the exact signature
#      (no output, WINE_LOST_LINE alone on standard error, exit status 0):
#      each is run again once and counted, and the soak passes, its summary
#      saying "3 lost their Wine server and ran again (at most 3 allowed)";
#   2. the line with exit status 1, the line with a second line beside it,
#      and a run whose run again loses its server too: each of the three is
#      a lost run at once; and six runs with the signature, more than the 3
#      allowed: the soak fails and says so.
#   3. the same kinds through scripts/wine-test.sh, with wine itself
#      planted (planted-bin/wine): the holder's and Velfo.exe's signature
#      run again and the cases pass; the line with exit status 1 fails its
#      case at once.
# Usage: tests/wine/lostrun/planted.sh [--bin DIR]   (DIR as for wine-soak.sh;
# the debug, win32 and wine presets must be built).  Exit status 0 when the soak
# judged every case as above, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/../../.."
bin=(--bin build/debug/bin)
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  --bin) [ -n "${2:-}" ] || { echo "planted.sh: --bin needs a directory" >&2; exit 2; }; bin=(--bin "$2") ;;
  "") ;;
  *) echo "planted.sh: unknown argument: $1" >&2; exit 2 ;;
esac
hooks=tests/wine/lostrun/planted-hooks.sh
out="$(mktemp "${TMPDIR:-/tmp}/gorvane-planted.XXXXXX")"
trap 'rm -f "$out"' EXIT
failed=0
expect() { # WHAT PATTERN: the soak's output must have a line matching PATTERN
  if grep -qE -- "$2" "$out"; then
    echo "ok    $1"
  else
    echo "FAIL  $1: no line matching: $2"
    failed=1
  fi
}
status_is() {
  if [ "$2" = "$3" ]; then echo "ok    $1: exit status $3"; else echo "FAIL  $1: exit status $2, not $3"; failed=1; fi
}

# 1. Client calls 3 and 20 and the second holder: the runs again are calls
#    4, 21 and the third holder.  Calls 3 and 20 are runs 3 and 19; the
#    second holder is round 2's held /q, run 26.
status=0
PLANTED_RUNS="3:lost 20:lost" PLANTED_HOLDS="2:lost" \
  scripts/wine-soak.sh -n 45 "${bin[@]}" --hooks "$hooks" >"$out" 2>&1 || status=$?
status_is "the signature three times" "$status" 0
expect "run 3 ran again" '^AGAIN run 3 \(run /s .*caf.*\): the Wine client lost its server$'
expect "run 19 ran again" '^AGAIN run 19 \('
expect "the holder's run ran again" '^AGAIN run 26 \(hold /q\)'
expect "the summary counts them" '^wine-soak: 45 runs in 3 rounds, 0 lost \(.*\), 3 lost their Wine server and ran again \(at most 3 allowed\)'
[ "$status" = 0 ] || sed 's/^/  /' "$out" | tail -n 20

# 2. Faults on listings only, so that none changes what later steps find:
#    call 4 with exit status 1 (run 4, /q), call 8 with a second line (run
#    8, /q), calls 10 and 11 (run 10, /q, and its run again); then the
#    signature at calls 15, 17, 20, 22 and 24 (runs 14, 16, 18, 19 and 20):
#    with run 10, six runs that ran again.
status=0
PLANTED_RUNS="4:exit1 8:extra 10:lost 11:lost 15:lost 17:lost 20:lost 22:lost 24:lost" \
  scripts/wine-soak.sh -n 30 "${bin[@]}" --hooks "$hooks" >"$out" 2>&1 || status=$?
status_is "faults that look like the signature" "$status" 1
expect "the line with exit status 1 is lost at once" '^LOST  run 4 \(run /q\): standard error exit status 1 no output$'
expect "the line beside another is lost at once" '^LOST  run 8 \(run /q\): standard error no output$'
expect "a run again that loses its server is lost" '^LOST  run 10 \(run /q\): standard error no output$'
expect "no other run is lost" '^wine-soak: 30 runs in 2 rounds, 3 lost \(3 with standard error, 1 with an exit status, 3 without output, 0 with wrong output\), 6 lost their Wine server and ran again \(at most 3 allowed\)'
expect "too many is a failure" '^wine-soak: more runs lost their Wine server than a loaded machine makes them lose: 6 of 30$'
if grep -q '^AGAIN run [48] ' "$out"; then
  echo "FAIL  a fault other than the signature ran again"
  failed=1
fi
[ "$failed" = 0 ] || sed 's/^/  /' "$out" | tail -n 20

# 3. scripts/wine-test.sh, through planted-bin/wine, which plants calls of
#    wine itself.  In "port held" (two cases, each with three calls: the
#    holder of native Velfo's run, the holder of Velfo.exe's run, and
#    Velfo.exe): the first holder (call 1) and the first Velfo.exe (call 4,
#    after the holder run again) lose their server; both cases pass.  In
#    "network state" (one call a case): call 1 has exit status 1 and fails
#    its case at once, call 2 loses its server and runs again.
planted_dir="$(mktemp -d "${TMPDIR:-/tmp}/gorvane-planted-wine.XXXXXX")"
trap 'rm -f "$out"; rm -rf "$planted_dir"' EXIT
PLANTED_REAL_WINE="$(command -v wine)"
export PLANTED_DIR="$planted_dir" PLANTED_REAL_WINE
PLANTED_LINE="$(bash -c '. scripts/wine-lib.sh; echo "$WINE_LOST_LINE"')"
export PLANTED_LINE
planted_path="$PWD/tests/wine/lostrun/planted-bin:$PATH"
status=0
rm -f "$planted_dir/count"
PATH="$planted_path" PLANTED_WINE="1:lost 4:lost" scripts/wine-test.sh --no-build "port held" >"$out" 2>&1 || status=$?
status_is "wine-test.sh, the signature from the holder and from Velfo.exe" "$status" 0
expect "the holder ran again" "^again port held by another client: /q: the holder's Wine client lost its server$"
expect "Velfo.exe ran again" '^again port held by another client: /q: the Wine client lost its server$'
expect "the summary counts both" '^wine-test.sh: 2 passed, 0 failed, 0 skipped, 2 Wine runs lost their server and ran again \(at most 3 allowed\)$'
[ "$status" = 0 ] || sed 's/^/  /' "$out" | tail -n 20
status=0
rm -f "$planted_dir/count"
PATH="$planted_path" PLANTED_WINE="1:exit1 2:lost" scripts/wine-test.sh --no-build "network state" >"$out" 2>&1 || status=$?
status_is "wine-test.sh, the line with exit status 1" "$status" 1
expect "it fails its case at once" '^FAIL  network state 0: wine exit status 1 standard output differs'
expect "the signature ran again" '^again network state 1: the Wine client lost its server$'
expect "the summary counts one" '^wine-test.sh: 4 passed, 1 failed, 0 skipped, 1 Wine runs lost their server and ran again'
if grep -q '^again network state 0' "$out"; then
  echo "FAIL  wine-test.sh ran the exit status 1 again"
  failed=1
fi

[ "$failed" = 0 ] && echo "planted.sh: the soak and the test told every planted run apart"
exit "$failed"
