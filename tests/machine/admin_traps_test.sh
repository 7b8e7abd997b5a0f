#!/usr/bin/env bash
# Runs the runbook's block of Velfo's traps (docs/admin.md) exactly as it
# stands and checks that each trap shows as the runbook says: the line Velfo
# prints and the lab command that catches it.
# Usage: admin_traps_test.sh SOURCE BIN   (BIN: the built programs)
# Exits 77 (skipped) where the driver or Velfo is not built.
set -euo pipefail
src="${1:?usage: admin_traps_test.sh SOURCE BIN}"
bin="${2:?usage: admin_traps_test.sh SOURCE BIN}"
if [ ! -x "$bin/Velfo" ] || [ ! -e "$bin/Gorvane.so" ]; then
  echo "Velfo or Gorvane.so not built in $bin: skipped"
  exit 77
fi
marker="<!-- Velfo's traps; tests/machine/admin_traps_test.sh runs this block as it stands -->"
. "$src/tests/machine/doc_block.sh"
block="$(doc_block "$src/docs/admin.md" "$marker")"
if [ -z "$block" ]; then
  echo "docs/admin.md has no block of Velfo's traps after the marker" >&2
  exit 1
fi

tmp="$(mktemp -d -t gvtraps-XXXXXX)"
cleanup() {
  for state in "$tmp"/*/machine; do
    [ -d "$state" ] && "$bin/standin" --state "$state" stop >/dev/null 2>&1 || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

out="$(env -u STANDIN_STATE PATH="$bin:$PATH" TMPDIR="$tmp" bash -euo pipefail -c "$block" 2>"$tmp/stderr")" || {
  status=$?
  printf '%s\n' "$out"
  cat "$tmp/stderr" >&2
  echo "the block failed with status $status" >&2
  exit 1
}
if [ -s "$tmp/stderr" ]; then
  echo "the block wrote to standard error:" >&2
  cat "$tmp/stderr" >&2
  exit 1
fi

expect() {
  if ! grep -qxF -- "$1" <<<"$out"; then
    printf '%s\n' "$out"
    echo "missing from the block's output: $1" >&2
    exit 1
  fi
}
expect_like() {
  if ! grep -qx -- "$1" <<<"$out"; then
    printf '%s\n' "$out"
    echo "no line of the block's output is like: $1" >&2
    exit 1
  fi
}
user="$(id -un)"
expect 'Successfully set network state to 0'
expect 'network state 0'
expect 'Successfully set network state to 1'
expect 'Processing filter name \srv\docs Reparse name \??\C:\cache\docs Flags 00000000 UserName '
expect 'Reparse Information: Reparse from \SRV\DOCS to \??\C:\CACHE\DOCS Flags: 00000000 SID: No SID'
expect 'Processing filter name \srv\docs Reparse name \??\C:\cache\docs Flags 00000003 UserName '
expect "Processing filter name \\srv\\p Reparse name \\??\\C:\\cache\\p Flags FFFFFFFF UserName $user"
expect_like "$user opens \\\\\\\\srv\\\\p\\\\a\\.txt: .* decided by the per-user entry of $user (S-1-5-21-[-0-9]*) \\\\SRV\\\\P -> \\\\??\\\\C:\\\\CACHE\\\\P (0x7 at once, persistent, per user): at once; network state 1\\."
expect 'Successfully set filter \srv\docs'
expect 'Reparse Information: Reparse from \SRV\DOCS to \??\C:\CACHE\DOCS Flags: 00000001 SID: No SID'
expect 'entries 2 persistent 1'
expect 'Processing filter name \srv\docs Reparse name \??\C:\cache\other Flags 00000003 UserName '
expect 'Failed to remove filter \nothere Error 80070057'
expect 'exit status 0'
expect 'Usage: Velfo [/s | /r | /q | /d] <reparse filter name> <reparse name> <Flags>'
echo "the runbook's block of Velfo's traps runs as written"
