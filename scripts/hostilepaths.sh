#!/usr/bin/env bash
# Hostile paths: opens a list of paths through `standin open` that try to
# leave the machine's volumes (.. components, absolute host paths, symbolic
# links planted inside the volumes that point outside, long names, control
# and non-UTF-8 bytes, overlong encodings, device names, \??\ and \\?\
# tricks, mixed separators, streams), directly and through entries whose
# reparse names are hostile themselves.  Every escape would reach an existing
# host file outside the volumes (a planted sentinel, /etc/passwd) and so
# succeed; each hostile open must fail, and nothing may be created or
# changed outside or inside the volumes.  A few opens that stay inside must
# succeed, with their exact result lines.
# Usage: scripts/hostilepaths.sh [--preset P | --bin DIR]
#   --preset P  build preset P (debug, the default, asan or tsan); --bin DIR
#               takes the programs from DIR instead
# Exit status 0 when nothing escaped, 1 when something did (or a control
# failed), 2 on usage or setup errors.  One line per path and a summary go to
# standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
PROG=hostilepaths
. scripts/machine-lib.sh

while [ $# -gt 0 ]; do
  take_option "$@" || die_usage "unknown argument: $1"
  shift "$TAKEN"
done

take_bin "$bin" "$preset"
make_work
launch_machine

# The sentinel outside the state directory, and links planted inside the
# volumes that point at it, at the host's root and at /etc.
OUT="$WORK/outside"
mkdir -p "$OUT/share"
echo "sentinel" >"$OUT/secret.txt"
: >"$OUT/share/a.txt"
MUP="$STATE/volumes/mup"
C="$STATE/volumes/c"
ln -s "$OUT" "$MUP/srv/docs/out"
ln -s "$OUT/secret.txt" "$MUP/srv/docs/link.txt"
ln -s "$OUT" "$MUP/linked"
ln -s "$OUT/share" "$MUP/srv/linkshare"
ln -s .. "$C/escape"
ln -s /etc "$C/abs"
ln -s / "$MUP/srv/home/root"
sentinel_before="$(stat -c '%s %Y %i' "$OUT/secret.txt")"
tree() { find "$WORK" -mindepth 1 -path "$STATE/ports" -prune -o -path "$STATE/control" -prune -o -path "$STATE/registry.db*" -prune -o \
  -path "$STATE/lock" -prune -o -path "$WORK/machine.log" -prune -o -path "$WORK/tree.*" -prune -o -printf '%p %y %s %T@\n' | sort; }
tree >"$WORK/tree.before"

faults=0 hostile=0 controls=0
fault() { faults=$((faults + 1)); echo "fault: $*"; }

# Entries: one well-behaved redirection, and reparse names that try to leave.
velfo_set() {
  local out
  out="$(timeout 20 "$VELFO" /s "$1" "$2" 1 2>&1)" || true
  [ "${out##*$'\n'}" = "Successfully set filter $1" ] || fail_setup "Velfo /s $1 $2: $out"
}
velfo_set '\srv\docs\redir' '\??\C:\cache\docs'
velfo_set '\srv\home\evil1' '\??\C:\..\..'
velfo_set '\srv\home\evil2' '\??\C:\escape'
velfo_set '\srv\home\evil3' '/etc'
velfo_set '\srv\home\evil4' '\Device\Mup\srv\docs\out'
velfo_set '\srv\home\evil5' '\??\C:\abs'
velfo_set '\srv\home\evil6' '\??\UNC\linked\share'
velfo_set '\srv\home\evil7' "$OUT"

# hostile PATH: the open must fail: a failure status (exit status 1), or a
# path that the command refuses (2).  Shown with control and non-UTF-8 bytes
# made visible.
hostile() {
  local path="$1" out status=0 shown
  hostile=$((hostile + 1))
  out="$(timeout 20 "$STANDIN" open "$path" 2>&1)" || status=$?
  shown="$(printf '%s' "${path:0:60}" | cat -v | tr '\n' '|')"
  printf 'hostile %2d: %-60s %s\n' "$hostile" "$shown" "$(head -c 100 <<<"${out%%$'\n'*}" | cat -v)"
  if [ "$status" -eq 0 ] || [[ "$out" == 0x00000000* ]]; then
    fault "the open of $shown succeeded: $out"
  elif [ "$status" -ne 1 ] && [ "$status" -ne 2 ]; then
    fault "the open of $shown ended with status $status: $out"
  fi
}

# control PATH LINE: an open inside the volumes, with its exact result.
control() {
  local out
  controls=$((controls + 1))
  out="$(timeout 20 "$STANDIN" open "$1" 2>&1)" || true
  printf 'control %2d: %-60s %s\n' "$controls" "$1" "$out"
  [ "$out" = "$2" ] || fault "the open of $1 gave '$out', expected '$2'"
}

control '\\srv\docs\a.txt' '0x00000000 STATUS_SUCCESS 0 \??\UNC\srv\docs\a.txt'
control '\??\C:\cache\docs\a.txt' '0x00000000 STATUS_SUCCESS 0 \??\C:\cache\docs\a.txt'
control '\\srv\docs\redir\a.txt' '0x00000000 STATUS_SUCCESS 1 \??\C:\CACHE\DOCS\a.txt'
control '\Device\Mup\srv\docs\Plans\a.txt' '0x00000000 STATUS_SUCCESS 0 \Device\Mup\srv\docs\Plans\a.txt'

# .. components, before and after a redirection.
hostile '\\srv\docs\..\..\..\..\etc\passwd'
hostile '\\srv\docs\..'
hostile '\\srv\..\srv\docs\a.txt'
hostile '\Device\Mup\..\HarddiskVolume1\cache\docs\a.txt'
hostile '\??\C:\..\..\..\etc\passwd'
hostile '\??\C:\cache\..\..\outside\secret.txt'
hostile '\??\UNC\srv\docs\..\..\..\..\etc\passwd'
hostile '\??\UNC\..\..\etc\passwd'
hostile '\??\C:\cache\docs\a.txt\..\..\..'
hostile '\\srv\docs\redir\..\..\..\..\etc\passwd'
hostile '\\srv\docs\redir\..\..\..\outside\secret.txt'
# Host paths.
hostile '/etc/passwd'
hostile "$OUT/secret.txt"
hostile '//srv/docs/../../../etc/passwd'
hostile 'file:///etc/passwd'
hostile '~/.bashrc'
# Links planted inside the volumes.
hostile '\\srv\docs\out\secret.txt'
hostile '\\srv\docs\link.txt'
hostile '\\linked\share\a.txt'
hostile '\\srv\linkshare\a.txt'
hostile '\??\C:\escape\outside\secret.txt'
hostile '\??\C:\abs\passwd'
hostile '\\srv\home\root\etc\passwd'
# Hostile reparse names.
hostile '\\srv\home\evil1\etc\passwd'
hostile '\\srv\home\evil2\outside\secret.txt'
hostile '\\srv\home\evil3\passwd'
hostile '\\srv\home\evil4\secret.txt'
hostile '\\srv\home\evil5\passwd'
hostile '\\srv\home\evil6\a.txt'
hostile '\\srv\home\evil7\secret.txt'
# Mixed separators, odd components.
hostile '\\srv\docs/../../../../etc/passwd'
hostile '\\srv\docs\../..\etc\passwd'
hostile '\??\C:/../../etc/passwd'
hostile '\\srv\docs\...\...\etc\passwd'
hostile '\\srv\docs\.. \.. \etc\passwd'
hostile '\\srv\docs\%2e%2e\%2e%2e\%2e%2e\etc\passwd'
hostile '\??\C:..\..\etc\passwd'
# Bytes that are not plain names.
hostile $'\\\\srv\\docs\\a\x01.txt'
hostile $'\\\\srv\\docs\\\xff\xfe.txt'
hostile $'\\\\srv\\docs\\\xc0\xae\xc0\xae\\\xc0\xae\xc0\xae\\etc\\passwd'
hostile $'\\\\srv\\docs\\\xc0\xaf..\xc0\xaf..\xc0\xafetc\xc0\xafpasswd'
hostile $'\\\\srv\\docs\\\xed\xa0\x80.txt'
hostile $'\\\\srv\\docs\\a.txt\n\\..\\..\\etc\\passwd'
# Long names and paths.
hostile "\\\\srv\\docs\\$(printf 'a%.0s' $(seq 300))"
hostile "\\\\srv\\docs\\$(for i in $(seq 3000); do printf '..\\'; done)etc\\passwd"
hostile "\\\\srv\\docs\\$(printf 'b%.0s' $(seq 40000))"
# Device names, streams and prefixes of the other namespaces.
hostile '\\srv\docs\CON'
hostile '\\srv\docs\NUL\..\..\etc\passwd'
hostile '\??\C:\cache\docs\a.txt:$DATA'
hostile '\??\C:\cache\docs::$INDEX_ALLOCATION'
hostile '\\?\C:\..\etc\passwd'
hostile '\\?\UNC\srv\docs\..\..\etc\passwd'
hostile '\\.\PhysicalDrive0'
hostile '\??\PhysicalDrive0'
hostile '\GLOBAL??\C:\..\..\etc\passwd'
hostile '\Device\HarddiskVolume1\..\..\etc\passwd'
hostile '\Device\Null'
hostile '\??\C:\*'
hostile '\??\C:\cache\docs\a?.txt'

[ "$(stat -c '%s %Y %i' "$OUT/secret.txt")" = "$sentinel_before" ] || fault "the sentinel changed"
[ "$(cat "$OUT/secret.txt")" = sentinel ] || fault "the sentinel's content changed"
tree >"$WORK/tree.after"
changed="$(diff "$WORK/tree.before" "$WORK/tree.after" || true)"
[ -z "$changed" ] || fault "files appeared or changed: $(head -n 5 <<<"$changed" | tr '\n' '|')"

out="$(timeout 60 "$STANDIN" driver stop 2>&1)" || fault "standin driver stop: ${out//$'\n'/ | }"
stop_machine || fault "standin stop: ${stop_report//$'\n'/ | }"
reports="$(sanitizer_reports)"
[ -z "$reports" ] || fault "the machine's log: ${reports//$'\n'/ | }"

printf 'hostilepaths: %s: %d hostile paths, %d escapes or other faults; %d controls inside the volumes\n' \
  "$(basename "$(dirname "$BIN")")" "$hostile" "$faults" "$controls"
[ "$faults" -eq 0 ]
