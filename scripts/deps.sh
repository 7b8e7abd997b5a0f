#!/usr/bin/env bash
# Installs the Debian packages the project needs that this machine lacks.
# Usage: scripts/deps.sh [--cross] [--target] [--m32] [--wine] [--bench] [--docs]
#   --cross  also what Velfo.exe is cross-built with: clang and lld against
#            mingw-w64
#   --target also what scripts/target.sh builds and checks the driver with,
#            and what scripts/package.sh signs and checks the package with
#   --m32    also what the 32-bit x86 Linux suite needs (preset linux32)
#   --wine   also 32-bit Wine and its Winelib tools, for scripts/wine-test.sh and
#            scripts/winekernel-test.sh (mingw-w64's kernel headers, python3)
#   --bench  also gnuplot, for the benchmarks' plot, and valgrind, whose
#            callgrind counts the create path's instructions
#   --docs   also Graphviz, for the pictures of docs/ (scripts/pictures.sh)
set -euo pipefail

i386=0
packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libbenchmark-dev libsqlite3-dev cppcheck)
for arg in "$@"; do
  case "$arg" in
    --cross) packages+=(clang lld g++-mingw-w64-i686 binutils-mingw-w64-i686) ;;
    --target) packages+=(clang lld llvm g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev g++-multilib file
                         osslsigncode openssl) ;;
    --m32) i386=1; packages+=(gcc-multilib g++-multilib libgtest-dev:i386 libsqlite3-dev:i386) ;;
    --wine) i386=1; packages+=(wine wine32:i386 wine32-tools:i386 gcc-multilib g++-multilib
                                g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev python3) ;;
    --bench) packages+=(gnuplot-nox valgrind) ;;
    --docs) packages+=(graphviz) ;;
    -h|--help) sed -n '2,/^[^#]/p' "$0" | sed -n 's/^# \{0,1\}//p'; exit 0 ;;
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
# The :i386 packages need the architecture before the package lists are read.
if [ "$i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
