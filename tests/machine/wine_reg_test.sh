#!/usr/bin/env bash
# The platform's own registry tool takes our export: Wine's `reg import` reads
# the file that `standin reg export` writes, and Wine's `reg export` of the
# same key writes the very same bytes back, which our import reads again.
# Usage: wine_reg_test.sh BIN   (BIN: the folder of the built standin)
# Exits 77 (skipped) where Wine is not installed.
set -euo pipefail
bin="${1:?usage: wine_reg_test.sh BIN}"
if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
  echo "wine is not installed: skipped (scripts/deps.sh --wine installs it)"
  exit 77
fi

tmp="$(mktemp -d /tmp/gvwine-XXXXXX)"
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" STANDIN_STATE="$tmp/state"
cleanup() {
  "$bin/standin" stop >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
standin() { "$bin/standin" "$@"; }

standin start --no-driver
# A value of every type that the registry keeps as it is given, names that
# need escapes, a long binary value that folds over lines, subkeys and an
# empty key; REGEDIT4 here, so that our import turns its 8-bit text into
# UTF-16 as the editor does.
printf '%s\r\n' 'REGEDIT4' '' \
  '[HKEY_LOCAL_MACHINE\SOFTWARE\Lab]' \
  '@="the default value"' \
  '"Text"="C:\\cache \"x\" caf'$'\xe9'' '$'\x80''"' \
  '"Empty"=""' \
  '"Expand"=hex(2):25,53,79,73,74,65,6d,52,6f,6f,74,25,00' \
  '"Multi"=hex(7):6f,6e,65,00,74,77,6f,00,00' \
  '"Dword"=dword:0000002a' \
  '"Qword"=hex(b):01,02,03,04,05,06,07,08' \
  '"Binary"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\' \
  '  17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,2f,30,\' \
  '  31,32,33,34,35,36,37,38,39,3a,3b,3c,3d,3e,3f,40,41,42,43,44,45,46,47,48,49,4a' \
  '"EmptyBinary"=hex:' \
  '"None"=hex(0):' \
  '"NoneWithData"=hex(0):de,ad' \
  '"Type99"=hex(63):aa,bb' \
  '"TypeMax"=hex(ffffffff):cc' \
  '"Name \"quoted\" \\ = ]"=dword:00000002' \
  '[HKEY_LOCAL_MACHINE\SOFTWARE\Lab\Sub]' \
  '"X"="y"' \
  '[HKEY_LOCAL_MACHINE\SOFTWARE\Lab\Empty]' >"$tmp/values.reg"
standin reg import "$tmp/values.reg"
standin reg export 'HKLM\SOFTWARE\Lab' "$tmp/ours.reg"

wine reg import "$tmp/ours.reg" >"$tmp/wine.log" 2>&1 || { cat "$tmp/wine.log"; exit 1; }
wine reg export 'HKLM\SOFTWARE\Lab' "$tmp/wine.reg" /y >"$tmp/wine.log" 2>&1 || { cat "$tmp/wine.log"; exit 1; }
if ! cmp -s "$tmp/ours.reg" "$tmp/wine.reg"; then
  echo "Wine's export of what it imported from ours differs:"
  diff <(iconv -f UTF-16LE -t UTF-8 "$tmp/ours.reg") <(iconv -f UTF-16LE -t UTF-8 "$tmp/wine.reg") || true
  exit 1
fi

# And Wine's file comes back into the machine as it went out.
printf 'REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab]\r\n' >"$tmp/delete.reg"
standin reg import "$tmp/delete.reg"
standin reg import "$tmp/wine.reg"
standin reg export 'HKLM\SOFTWARE\Lab' "$tmp/again.reg"
cmp "$tmp/ours.reg" "$tmp/again.reg"
standin stop
echo "Wine imports our export and exports the same bytes"
