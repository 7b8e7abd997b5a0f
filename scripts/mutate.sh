#!/usr/bin/env bash
# Mutation testing of driver/ and tool/: plants one single-point fault at a
# time, builds it in a scratch copy of the tree and runs the suites that cover
# the mutated file.  Usage: scripts/mutate.sh [--sample N] [--seed S] [-j N]
# [--op OP] [--file REGEX] [--list] ...   (scripts/mutate.sh --help for all)
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/mutate.py "$@"
