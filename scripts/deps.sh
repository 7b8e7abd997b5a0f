#!/usr/bin/env bash
# Installs the Debian packages the project needs that this machine lacks.
# Usage: scripts/deps.sh [--cross] [--fuzz] [--wine]
#   --cross  also the mingw-w64 cross compiler for Velfo.exe
#   --wine   also 32-bit Wine and its Winelib tools, for scripts/wine-test.sh
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libbenchmark-dev libsqlite3-dev cppcheck)
for arg in "$@"; do
  case "$arg" in
    --cross) packages+=(g++-mingw-w64-i686 binutils-mingw-w64-i686) ;;
    --wine) i386=1; packages+=(wine wine32:i386 wine32-tools:i386 gcc-multilib g++-multilib
                                g++-mingw-w64-i686 binutils-mingw-w64-i686) ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
if [ "${i386:-0}" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
