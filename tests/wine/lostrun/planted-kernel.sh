#!/usr/bin/env bash
# Shows that scripts/winekernel-test.sh tells a Wine run that lost its
# server apart from a fault of ours, with wine itself planted
# (planted-bin/wine): the two cases "port held by another client" of the DBG
# image, in two runs at once, each in its own prefix.  Counted are only the
# calls of Velfo.exe, of the holder (wkctl.exe hold) and of sc start; each
# planted call is one of them, and a run again is a call too.
#   1. without --verifier: the install's sc start, the first case's holder
#      and its Velfo.exe /q with the exact signature (no output,
#      WINE_LOST_LINE alone on standard error, exit status 0): each runs
#      again once, both cases pass, and the summary says "3 Wine runs lost
#      their server and ran again (at most 3 allowed)": exit status 0;
#   2. with --verifier (each client under its time limit): the same three,
#      then the second case's Velfo.exe /c 0 with exit status 1, which fails
#      its case at once and never runs again, and its listing after, whose
#      run again loses its server too ("LOST", a failure of the image of its
#      own), a fourth run again: more than the 3 allowed, so the run fails
#      and says so.
# Usage: tests/wine/lostrun/planted-kernel.sh
# Needs what scripts/winekernel-test.sh --no-build needs (the debug and win32
# presets, scripts/target.sh's images, or GORVANE_PACKAGE).  Exit status 0
# when the test judged every planted run as above, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/../../.."
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "planted-kernel.sh: unknown argument: $1" >&2; exit 2 ;;
esac
scratch="$(mktemp -d "${TMPDIR:-/tmp}/gorvane-planted-kernel.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
PLANTED_REAL_WINE="$(command -v wine)"
PLANTED_LINE="$(bash -c '. scripts/wine-lib.sh; echo "$WINE_LOST_LINE"')"
export PLANTED_REAL_WINE PLANTED_LINE
export PLANTED_WINE_MATCH='Velfo\.exe|wkctl\.exe hold$|^sc start '
planted_path="$PWD/tests/wine/lostrun/planted-bin:$PATH"
failed=0

# The calls counted, in order: the install's sc start (1), then in each case
# sc start, the holder, Velfo.exe, its listing after (Velfo.exe /q).  With
# calls 1, 4 and 6 run again: case 1 is 3-8 (holder 4 and 5, Velfo.exe /q 6
# and 7, the listing 8), case 2 is 9-12 (holder 10, /c 0 11, listing 12).
run() { # NAME PLANTED OPTIONS...
  local name="$1" planted="$2"
  shift 2
  mkdir "$scratch/$name"
  local status=0
  PATH="$planted_path" PLANTED_DIR="$scratch/$name" PLANTED_WINE="$planted" \
    scripts/winekernel-test.sh --no-build --image dbg "$@" "port held" >"$scratch/$name.out" 2>&1 || status=$?
  echo "$status" >"$scratch/$name.status"
}
run quiet "1:lost 4:lost 6:lost" &
quiet_pid=$!
run verifier "1:lost 4:lost 6:lost 11:exit1 12:lost 13:lost" --verifier &
verifier_pid=$!
wait "$quiet_pid" "$verifier_pid"

out=""
expect() { # WHAT PATTERN: the run's output must have a line matching PATTERN
  if grep -qE -- "$2" "$out"; then
    echo "ok    $1"
  else
    echo "FAIL  $1: no line matching: $2"
    failed=1
  fi
}
refuse() { # WHAT PATTERN: the run's output must have no line matching PATTERN
  if grep -qE -- "$2" "$out"; then
    echo "FAIL  $1: $(grep -m1 -E -- "$2" "$out")"
    failed=1
  else
    echo "ok    $1"
  fi
}
status_is() { # WHAT EXPECTED
  local got
  got="$(cat "${out%.out}.status")"
  if [ "$got" = "$2" ]; then echo "ok    $1: exit status $2"; else echo "FAIL  $1: exit status $got, not $2"; failed=1; fi
}

out="$scratch/quiet.out"
status_is "the signature three times" 0
expect "sc start ran again" '^again dbg: sc start Gorvane: the Wine client lost its server$'
expect "the holder ran again" "^again dbg: wkctl.exe hold: the holder's Wine client lost its server$"
expect "Velfo.exe ran again" '^again dbg: Velfo.exe /q: the Wine client lost its server$'
expect "the install passed" '^ok    dbg: installed through gorvane.inf'
expect "the first case passed" '^ok    dbg: port held by another client: /q$'
expect "the second case passed" '^ok    dbg: port held by another client: /c 0$'
expect "the summary counts them" '^winekernel-test.sh: 3 passed, 0 failed, 0 skipped, 0 not run, 3 Wine runs lost their server and ran again \(at most 3 allowed\), [0-9]+ s$'
[ "$failed" = 0 ] || sed 's/^/  /' "$out" | tail -n 20

out="$scratch/verifier.out"
before="$failed"
status_is "faults that look like the signature, under the verifier" 1
expect "the first case passed" '^ok    dbg: port held by another client: /q$'
expect "the line with exit status 1 fails its case at once" '^FAIL  dbg: port held by another client: /c 0: Velfo.exe exit status 1 standard output differs'
refuse "the line with exit status 1 never ran again" '^again dbg: Velfo.exe /c 0'
expect "a run again that loses its server is lost" '^LOST  dbg: Velfo.exe /q: the Wine client lost its server again$'
expect "and fails the image" '^FAIL  dbg: runs again: 1 Wine runs lost their server when run again: Velfo.exe /q $'
expect "the verifier found nothing" '^verifier: [1-9][0-9]* blocks under special pool, [0-9]+ failure points, [1-9][0-9]* IRQL checks, 0 faults$'
expect "the summary counts four" '^winekernel-test.sh: 2 passed, 2 failed, 0 skipped, 0 not run, 4 Wine runs lost their server and ran again \(at most 3 allowed\)'
expect "too many is a failure" '^winekernel-test.sh: more Wine runs lost their server than a loaded machine makes them lose: 4 of [0-9]+$'
[ "$failed" = "$before" ] || sed 's/^/  /' "$out" | tail -n 20

[ "$failed" = 0 ] && echo "planted-kernel.sh: winekernel-test.sh told every planted run apart"
exit "$failed"
