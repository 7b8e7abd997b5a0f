#!/usr/bin/env bash
# Builds everything with the default preset (debug, assertions on) and runs
# every test.  Usage: scripts/test.sh [PRESET]   (debug, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
case "$preset" in
  -h|--help) sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  debug|asan|tsan) ;;
  *) echo "test.sh: unknown preset: $preset (debug, asan or tsan)" >&2; exit 2 ;;
esac
scripts/deps.sh
jobs="$(nproc)"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
