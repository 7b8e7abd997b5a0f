#!/usr/bin/env bash
# What a key path's length costs `standin reg import`: N values (default
# 40,000) under one key whose path is about 25,500 characters (255 levels of
# 100-character names), beside the same N values under a short key path
# imported in the same run, and how long `standin status` takes while a
# larger file of that long path (2.5 N values) is being imported.  Prints
# the seconds of each import, their ratio, and the slowest status answer
# seen during the large import with the number of answers.
# Usage: scripts/longpath_import_bench.sh [-n VALUES] [--bin DIR]
#   -n VALUES   values a file (1000 to 400000; default 40000)
#   --bin DIR   the built programs (default build/release/bin, built when
#               missing: cmake --preset release)
# Exit status 0 when every import succeeded and every status answered, 1
# otherwise, 2 on usage or setup errors.
set -euo pipefail
cd "$(dirname "$0")/.."

values=40000
bin=""
while [ $# -gt 0 ]; do
  case "$1" in
    -n) [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]{4,6}$ ]] && [ "$2" -le 400000 ] ||
          { echo "longpath_import_bench.sh: -n takes 1000 to 400000" >&2; exit 2; }
        values="$2"; shift 2 ;;
    --bin) [ $# -ge 2 ] || { echo "longpath_import_bench.sh: --bin needs a directory" >&2; exit 2; }
        bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "longpath_import_bench.sh: unknown argument: $1" >&2
       echo "Try 'scripts/longpath_import_bench.sh --help'." >&2; exit 2 ;;
  esac
done
if [ -z "$bin" ]; then
  bin=build/release/bin
  if [ ! -x "$bin/standin" ]; then
    cmake --preset release >/dev/null && cmake --build --preset release --target standin_machine >/dev/null
  fi
fi
[ -x "$bin/standin" ] || { echo "longpath_import_bench.sh: no standin in $bin" >&2; exit 2; }

work="$(mktemp -d -t longpath-bench-XXXXXX)"
export STANDIN_STATE="$work/machine"
cleanup() { "$bin/standin" stop >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

# make_file NAME LEVELS COUNT: COUNT values under a key LEVELS levels of
# 100-character names below HKLM\SOFTWARE\NAME.
make_file() {
  awk -v name="$1" -v levels="$2" -v n="$3" 'BEGIN {
    key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\" name
    pad = sprintf("%95s", ""); gsub(/ /, "x", pad)
    for (i = 0; i < levels; i++) key = key "\\" sprintf("k%03d", i) pad
    printf "REGEDIT4\r\n\r\n[%s]\r\n", key
    for (i = 0; i < n; i++) printf "\"v%06d\"=dword:%08x\r\n", i, i
  }' >"$work/$1.reg"
}
make_file Short 1 "$values"
make_file Long 255 "$values"
make_file Larger 255 $((values * 5 / 2))
failed=0
"$bin/standin" start --no-driver >/dev/null
seconds() {
  local start="$EPOCHREALTIME"
  "$bin/standin" reg import "$work/$1.reg" >/dev/null || { echo "longpath_import_bench.sh: the import of $1 failed" >&2; failed=1; }
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}
short="$(seconds Short)"
long="$(seconds Long)"
"$bin/standin" reg import "$work/Larger.reg" >/dev/null &
importer=$!
slowest=0 answers=0
while kill -0 "$importer" 2>/dev/null; do
  start="$EPOCHREALTIME"
  "$bin/standin" status >/dev/null || failed=1
  slowest="$(awk -v a="$start" -v b="$EPOCHREALTIME" -v m="$slowest" 'BEGIN { d = b - a; printf "%.3f", (d > m ? d : m) }')"
  answers=$((answers + 1))
done
wait "$importer" || { echo "longpath_import_bench.sh: the import of Larger failed" >&2; failed=1; }
printf 'values %d: short key path %s s, key path of %d characters %s s (ratio %s)\n' "$values" "$short" \
  $((255 * 101 + 22)) "$long" "$(awk -v a="$short" -v b="$long" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')"
printf 'during the import of %d values under that path: %d status answers, the slowest in %s s\n' \
  $((values * 5 / 2)) "$answers" "$slowest"
exit "$failed"
