#!/usr/bin/env bash
# The demonstration: builds what it runs, boots a stand-in machine on a fresh
# state directory with Gorvane loaded, and shows with Velfo and `standin open`
# what the driver does.  Usage: scripts/demo.sh [--keep]
#   --keep  leave the machine running at the end (its state directory is printed)
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown option: $arg" >&2; exit 2 ;;
  esac
done

echo "demo.sh: checking the Debian packages the build needs (scripts/deps.sh)" >&2
scripts/deps.sh
echo "demo.sh: building what the demonstration runs into build/debug: the driver module Gorvane.so," >&2
echo "         Velfo and the stand-in machine standin (on a fresh tree about 25 s on 2 cores, 12 s on 4;" >&2
echo "         the tests are not built: scripts/test.sh builds and runs them)" >&2
cmake --preset debug >/dev/null
# On a terminal ninja keeps one status line ([done/all] target); elsewhere
# only the last of its lines is shown, so that a log stays short.
targets=(--target standin_machine Gorvane Velfo)
if [ -t 2 ]; then
  cmake --build --preset debug -j "$(nproc)" "${targets[@]}" >&2
else
  cmake --build --preset debug -j "$(nproc)" "${targets[@]}" | tail -n 1 >&2
fi
echo "demo.sh: built; starting the demonstration" >&2

bin="$PWD/build/debug/bin"
export STANDIN_STATE="$(mktemp -d "${TMPDIR:-/tmp}/gorvane-demo.XXXXXX")"
stop_machine() { "$bin/standin" stop >/dev/null 2>&1 || true; rm -rf "$STANDIN_STATE"; }
[ "$keep" -eq 1 ] || trap stop_machine EXIT

say() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@" || true; }
velfo() { run Velfo "$@"; }
open_() { run standin open "$@"; }
PATH="$bin:$PATH"

say "A fresh machine: shares \\\\srv\\docs, \\\\srv\\home, \\\\backup\\docs, a C: volume, accounts alice and bob"
run standin start
echo "(standin open prints: final status and its name, number of reparses, last name opened)"
open_ '\\srv\docs\Plans\a.txt'

say "An entry that redirects at once (flags 1): \\srv\\docs goes to C:\\cache\\docs"
velfo /s '\srv\docs' '\??\C:\cache\docs' 1
open_ '\\srv\docs\Plans\a.txt'
velfo /r '\srv\docs'

say "A deferred entry (flags 2, persistent): the share first, the copy only when the server is down"
echo "The fallback needs FilterMode 1, read when the driver starts:"
run standin reg set 'SYSTEM\CurrentControlSet\Services\Gorvane\Parameters' FilterMode REG_DWORD 1
run standin driver stop
run standin driver start
velfo /s '\srv\docs' '\Device\Mup\backup\docs' 2
echo "Server up: the open goes to the share, no reparse."
open_ '\\srv\docs\a.txt'
run standin server srv down
echo "Server down: the open fails with STATUS_BAD_NETWORK_PATH and falls back to \\\\backup\\docs,"
echo "and the driver takes the network as down from now on."
open_ '\\srv\docs\a.txt'
run standin server srv up
echo "Server up again, but the network state is 0: matching opens are redirected at once."
open_ '\\srv\docs\Plans\a.txt'
velfo /c 1
echo "After /c 1 the share is tried first again."
open_ '\\srv\docs\Plans\a.txt'

say "A per-user entry (flags 5: at once, for one user): alice's home goes to C:, bob's does not"
velfo /s '\srv\home' '\??\C:\cache\home' 5 alice
open_ --as alice '\\srv\home\alice\notes.txt'
open_ --as bob '\\srv\home\bob\notes.txt'

say "One more entry that is not persistent (flags 1), and the listing"
velfo /s '\fileserver\public' '\??\C:\x' 1
velfo /q

say "A driver restart keeps the persistent entry and loses the others"
run standin driver stop
run standin driver start
velfo /q
echo "The network state is 1 again after the restart:"
open_ '\\srv\docs\a.txt'

say "Removing the persistent entry"
velfo /r '\srv\docs'
velfo /q
run standin reg query 'SYSTEM\CurrentControlSet\Services\Gorvane\Parameters'

say "Done"
if [ "$keep" -eq 1 ]; then
  echo "The machine keeps running: STANDIN_STATE=$STANDIN_STATE; stop it with: $bin/standin stop"
else
  run standin stop
fi
