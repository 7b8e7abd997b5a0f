#!/usr/bin/env bash
# Builds everything with the default preset (debug, assertions on) and runs
# every test.  Usage: scripts/test.sh [PRESET]   (debug, asan, tsan or linux32)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
case "$preset" in
  -h|--help) sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  debug|asan|tsan) scripts/deps.sh ;;
  linux32) scripts/deps.sh --m32 ;;   # the same suite built for 32-bit x86 Linux
  *) echo "test.sh: unknown preset: $preset (debug, asan, tsan or linux32)" >&2; exit 2 ;;
esac
jobs="$(nproc)"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
