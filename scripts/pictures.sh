#!/usr/bin/env bash
# Renders the pictures of docs/ from their text sources, docs/pictures/*.dot,
# into PNGs beside them (committed, so that the docs show them as they are).
# Usage: scripts/pictures.sh [--check]
#   --check  render each source into a scratch file (so that it must be valid)
#            and fail when its committed PNG is missing
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "pictures.sh: unknown option: $arg" >&2; exit 2 ;;
  esac
done

scripts/deps.sh --docs
status=0
for source in docs/pictures/*.dot; do
  png="${source%.dot}.png"
  if [ "$check" -eq 1 ]; then
    out="$(mktemp)"
    dot -Tpng -Gdpi=110 "$source" -o "$out"
    if [ ! -s "$png" ]; then
      echo "pictures.sh: $png is missing; run scripts/pictures.sh" >&2
      status=1
    fi
    rm -f "$out"
  else
    dot -Tpng -Gdpi=110 "$source" -o "$png"
    echo "$png"
  fi
done
exit "$status"
