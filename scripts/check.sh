#!/usr/bin/env bash
# The static check: cppcheck over the system's own code (driver and tool),
# with the platform headers of the stand-in.  Exits nonzero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in -h|--help) sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ \
  --enable=warning,performance,portability \
  --inline-suppr --suppress=missingIncludeSystem \
  -D__GNUC__ -DDBG=1 -DSTANDIN_PLATFORM=1 \
  -I include -I platform/include -I driver \
  driver tool
