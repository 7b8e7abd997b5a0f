#!/usr/bin/env bash
# What `standin reg check` costs as a value grows: Velformation values of
# 4,096 and N records (default 65,535), each in three shapes: every record a
# new filter name; every record the same one (repeats); and repeats whose last
# record the driver refuses, where the check must find by further loads (a
# binary search) which repeat the load stopped at.  Each is checked from a
# file with no machine.
# Prints the seconds and peak memory of each check and the cost per record of
# the large value beside that of 4,096 records measured in the same run: a
# ratio near 1 is a check linear in the records (a check that cost the square
# of the records would show a ratio near N/4,096, 16 for 65,535).
# Usage: scripts/regcheck_bench.sh [-n RECORDS] [--bin DIR]
#   -n RECORDS  records of the large value (4097 to 65535; default 65535)
#   --bin DIR   the built programs (default build/release/bin, built when
#               missing: cmake --preset release; standin, Gorvane.so)
# Exit status 0 when every check ran and judged every record to load, 1
# otherwise, 2 on usage or setup errors.
set -euo pipefail
cd "$(dirname "$0")/.."

records=65535
bin=""
while [ $# -gt 0 ]; do
  case "$1" in
    -n) [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]{4,5}$ ]] && [ "$2" -gt 4096 ] && [ "$2" -le 65535 ] ||
          { echo "regcheck_bench.sh: -n takes 4097 to 65535" >&2; exit 2; }
        records="$2"; shift 2 ;;
    --bin) [ $# -ge 2 ] || { echo "regcheck_bench.sh: --bin needs a directory" >&2; exit 2; }
        bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "regcheck_bench.sh: unknown argument: $1" >&2; echo "Try 'scripts/regcheck_bench.sh --help'." >&2; exit 2 ;;
  esac
done
if [ -z "$bin" ]; then
  bin=build/release/bin
  if [ ! -x "$bin/standin" ] || [ ! -e "$bin/Gorvane.so" ]; then
    cmake --preset release >/dev/null && cmake --build --preset release --target standin_machine Gorvane >/dev/null
  fi
fi
[ -x "$bin/standin" ] && [ -e "$bin/Gorvane.so" ] || { echo "regcheck_bench.sh: no standin and Gorvane.so in $bin" >&2; exit 2; }

work="$(mktemp -d -t regcheck-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# A .reg file of a Velformation chain: SHAPE distinct or same, COUNT records.
make_file() {
  python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
shape, count, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
chain = bytearray()
for i in range(count):
    name = ("\\srv\\d%d" % i) if shape == "distinct" else "\\srv\\docs"
    f = name.encode("utf-16-le"); r = "\\??\\C:\\cache\\docs".encode("utf-16-le")
    length = len(f) + len(r); padded = (length + 19) & ~7
    last = i == count - 1
    flags = 7 if shape == "stopped" and last else 3  # per user without a SID: refused, after every repeat
    record = struct.pack("<5H", 0 if last else padded, flags, len(f), len(r), 0) + f + r
    chain += record if last else record.ljust(padded, b"\0")
with open(path, "w") as out:
    out.write("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters]\r\n")
    out.write('"Velformation"=hex:' + ",".join("%02x" % b for b in chain) + "\r\n")
PY
}

failed=0
# check SHAPE COUNT: prints "seconds kB" of one check
check() {
  local file="$work/$1-$2.reg" out
  make_file "$1" "$2" "$file"
  local start="$EPOCHREALTIME"
  /usr/bin/time -o "$work/time" -f '%M' env -u STANDIN_STATE "$bin/standin" --state "$work/none" reg check "$file" \
    >"$work/out" 2>/dev/null || true
  out="$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }') $(tail -1 "$work/time")"
  local loads="$2"
  [ "$1" = stopped ] && loads=$(($2 - 1))
  grep -q "^result: $loads of $2 records load" "$work/out" || { echo "regcheck_bench.sh: $1 $2: $(grep '^result' "$work/out" || echo no result)" >&2; failed=1; }
  echo "$out"
}
printf '%-9s %8s %9s %9s %12s %s\n' shape records seconds peak_kB us_per_rec ratio_to_4096
for shape in distinct same stopped; do
  read -r s1 m1 < <(check "$shape" 4096)
  read -r sn mn < <(check "$shape" "$records")
  awk -v sh="$shape" -v n="$records" -v s1="$s1" -v m1="$m1" -v sn="$sn" -v mn="$mn" 'BEGIN {
    p1 = s1 / 4096 * 1e6; pn = sn / n * 1e6
    printf "%-9s %8d %9.3f %9d %12.1f\n", sh, 4096, s1, m1, p1
    printf "%-9s %8d %9.3f %9d %12.1f %.2f\n", sh, n, sn, mn, pn, (p1 > 0 ? pn / p1 : 0) }'
done
exit "$failed"
