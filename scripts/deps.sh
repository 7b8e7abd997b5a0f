#!/usr/bin/env bash
# Installs the Debian packages the project needs that this machine lacks.
# Usage: scripts/deps.sh [--cross] [--fuzz] [--bench]
#   --cross  also the mingw-w64 cross compiler for Velfo.exe
#   --bench  also gnuplot, for the benchmarks' plot
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libbenchmark-dev libsqlite3-dev cppcheck)
for arg in "$@"; do
  case "$arg" in
    --cross) packages+=(g++-mingw-w64-i686 binutils-mingw-w64-i686) ;;
    --bench) packages+=(gnuplot-nox) ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "deps.sh: unknown option: $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
