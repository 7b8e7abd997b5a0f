#!/usr/bin/env bash
# Builds the fuzzers (preset "fuzz", clang, ASan+UBSan) and runs each for
# SECONDS seconds from its committed seeds (fuzz/corpus/NAME), as many at once
# as the machine has cores (each fuzzer runs on one), their summaries in order.
# Usage: scripts/fuzz.sh [SECONDS [NAME...]]   (default 60, every fuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
seconds="${1:-60}"
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a number: $seconds" >&2; exit 2 ;; esac
shift || true
all=(port_message_fuzz load_entries_fuzz select_name_fuzz velfo_listing_fuzz control_request_fuzz regfile_fuzz)
fuzzers=("${@:-${all[@]}}")
for f in "${fuzzers[@]}"; do
  [[ " ${all[*]} " == *" $f "* ]] || { echo "fuzz.sh: unknown fuzzer: $f (${all[*]})" >&2; exit 2; }
done
scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${fuzzers[@]}"
run_fuzzer() { # NAME: its summary lines go to build/fuzz/NAME.log
  local f="$1" leaks=1 corpus="build/fuzz/corpus/$1"
  # The driver's fuzzers check the stand-in's pool for leaks after every input;
  # the host's leak check would only rescan the stand-in's own long-lived state.
  case "$f" in port_message_fuzz|load_entries_fuzz|select_name_fuzz) leaks=0 ;; esac
  mkdir -p "$corpus"
  { echo "fuzzing $f for ${seconds}s"
    "build/fuzz/bin/$f" -max_total_time="$seconds" -max_len=4096 -detect_leaks="$leaks" \
      -artifact_prefix="build/fuzz/$f-" "$corpus" "fuzz/corpus/$f" 2>&1 |
      grep -E "^#[0-9]+ +DONE|ERROR|SUMMARY|Done" || true; } >"build/fuzz/$f.log"
}
width="$(nproc)"
for f in "${fuzzers[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$width" ]; do wait -n || true; done
  run_fuzzer "$f" &
done
wait
failed=0
for f in "${fuzzers[@]}"; do
  cat "build/fuzz/$f.log"
  [ -z "$(ls build/fuzz/"$f"-crash-* build/fuzz/"$f"-leak-* build/fuzz/"$f"-timeout-* 2>/dev/null)" ] ||
    { echo "fuzz.sh: $f found a failing input (build/fuzz/$f-*)" >&2; failed=1; }
done
exit "$failed"
