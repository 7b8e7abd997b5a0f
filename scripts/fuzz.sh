#!/usr/bin/env bash
# Builds the fuzzers (preset "fuzz", clang) and runs each for SECONDS seconds.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in -h|--help) sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
seconds="${1:-60}"
scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target port_message_fuzz load_entries_fuzz regfile_fuzz
for f in port_message_fuzz load_entries_fuzz regfile_fuzz; do
  corpus="build/fuzz/corpus/$f"
  mkdir -p "$corpus"
  echo "fuzzing $f for ${seconds}s"
  "build/fuzz/bin/$f" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="build/fuzz/" "$corpus" 2>&1 | grep -E "^#[0-9]+ +DONE|ERROR|SUMMARY|Done" || true
  [ -z "$(ls build/fuzz/crash-* build/fuzz/leak-* build/fuzz/timeout-* 2>/dev/null)" ] || { echo "fuzz.sh: $f found a failing input" >&2; exit 1; }
done
