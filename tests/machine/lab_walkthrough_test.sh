#!/usr/bin/env bash
# Runs the README's walk-through of the configuration lab exactly as it
# stands there, from the top of the repository, and checks what it shows:
# the check of the file, the four imported entries, the one entry and the
# one row that the change moves, and the explanation of two rows.
# Usage: lab_walkthrough_test.sh SOURCE BIN   (BIN: the built programs)
# Exits 77 (skipped) where the driver or Velfo is not built.
set -euo pipefail
src="${1:?usage: lab_walkthrough_test.sh SOURCE BIN}"
bin="${2:?usage: lab_walkthrough_test.sh SOURCE BIN}"
if [ ! -x "$bin/Velfo" ] || [ ! -e "$bin/Gorvane.so" ]; then
  echo "Velfo or Gorvane.so not built in $bin: skipped"
  exit 77
fi
marker="<!-- the lab's walk-through; tests/machine/lab_walkthrough_test.sh runs this block as it stands -->"
. "$src/tests/machine/doc_block.sh"
block="$(doc_block "$src/README.md" "$marker")"
if [ -z "$block" ]; then
  echo "README.md has no walk-through block after the marker" >&2
  exit 1
fi

# The block's scratch folder comes from mktemp, so it lands in ours.
tmp="$(mktemp -d /tmp/gvlab-XXXXXX)"
cleanup() {
  for state in "$tmp"/*/machine; do
    [ -d "$state" ] && "$bin/standin" --state "$state" stop >/dev/null 2>&1 || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

out="$(cd "$src" && env -u STANDIN_STATE PATH="$bin:$PATH" TMPDIR="$tmp" bash -euo pipefail -c "$block" 2>"$tmp/stderr")" || {
  status=$?
  printf '%s\n' "$out"
  cat "$tmp/stderr" >&2
  echo "the walk-through failed with status $status" >&2
  exit 1
}
if [ -s "$tmp/stderr" ]; then
  echo "the walk-through wrote to standard error:" >&2
  cat "$tmp/stderr" >&2
  exit 1
fi

expect() {
  if ! grep -qxF -- "$1" <<<"$out"; then
    printf '%s\n' "$out"
    echo "missing from the walk-through's output: $1" >&2
    exit 1
  fi
}
expect 'Reparse Information: Reparse from \SRV\DOCS to \??\C:\CACHE\DOCS Flags: 00000003 SID: No SID'
expect 'Reparse Information: Reparse from \FILESERVER\PUBLIC to \DEVICE\MUP\BACKUP\DOCS Flags: 00000002 SID: No SID'
expect 'Reparse Information: Reparse from \SRV\HOME to \??\C:\CACHE\HOME\CAROL Flags: 00000007 SID: S-1-5-21-1004336348-1177238915-682003330-1108'
expect 'Reparse Information: Reparse from \SRV\HOME to \??\C:\CACHE\HOME\DAVE Flags: 00000007 SID: S-1-5-21-1004336348-1177238915-682003330-1109'
expect 'result: 4 of 4 records load'
expect "  SID S-1-5-21-1004336348-1177238915-682003330-1109 (dave)"
expect 'entries 4 persistent 4'
expect "stored Velformation matches the table's persistent entries"
expect '~ \FILESERVER\PUBLIC: \DEVICE\MUP\BACKUP\DOCS flags 0x2 deferred, persistent => \DEVICE\MUP\BACKUP\DOCS flags 0x3 at once, persistent'
expect 'carol	\\fileserver\public\readme.txt	0xC0000034	STATUS_OBJECT_NAME_NOT_FOUND	1	\DEVICE\MUP\BACKUP\DOCS\readme.txt		\FILESERVER\PUBLIC	0x3		at once	1	1'
expect 'alice	\\srv\home\alice\notes.txt	0x00000000	STATUS_SUCCESS	0	\??\UNC\srv\home\alice\notes.txt					none: per-user entry of another user (\SRV\HOME)	1	1'
diff_expected="$(printf '%s\n' '6c6' \
  '< carol	\\fileserver\public\readme.txt	0x00000000	STATUS_SUCCESS	0	\??\UNC\fileserver\public\readme.txt' '---' \
  '> carol	\\fileserver\public\readme.txt	0xC0000034	STATUS_OBJECT_NAME_NOT_FOUND	1	\DEVICE\MUP\BACKUP\DOCS\readme.txt')"
if [[ "$out" != *"$diff_expected"* ]]; then
  printf '%s\n' "$out"
  echo "the two try runs do not differ in the one row the README shows" >&2
  exit 1
fi
echo "the README's walk-through runs as written"
