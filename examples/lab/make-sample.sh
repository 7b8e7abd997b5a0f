#!/usr/bin/env bash
# Makes examples/lab/gorvane-parameters.reg, the lab's sample export, on a
# fresh machine: the entries are set with Velfo, so the Velformation value is
# the chain the driver itself writes, and FilterMode 1 enables the fallback.
# Usage: examples/lab/make-sample.sh [BIN]   (BIN: the built programs,
# default build/debug/bin)
set -euo pipefail
cd "$(dirname "$0")/../.."
case "${1:-}" in -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
export PATH="$(cd "${1:-build/debug/bin}" && pwd):$PATH"
tmp="$(mktemp -d)"
export STANDIN_STATE="$tmp/machine"
trap 'standin stop >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT

standin start
# Two accounts of the domain whose machines get the file.
standin account add carol --sid S-1-5-21-1004336348-1177238915-682003330-1108
standin account add dave --sid S-1-5-21-1004336348-1177238915-682003330-1109
Velfo /s '\srv\docs' '\??\C:\cache\docs' 3                        # at once, kept
Velfo /s '\fileserver\public' '\Device\Mup\backup\docs' 2         # deferred: only when fileserver is down
Velfo /s '\srv\home' '\??\C:\cache\home\carol' 7 carol            # per user, at once
Velfo /s '\srv\home' '\??\C:\cache\home\dave' 7 dave
standin reg set 'SYSTEM\CurrentControlSet\Services\Gorvane\Parameters' FilterMode REG_DWORD 1
standin reg export 'HKLM\SYSTEM\CurrentControlSet\Services\Gorvane\Parameters' examples/lab/gorvane-parameters.reg
