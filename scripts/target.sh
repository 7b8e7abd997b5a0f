#!/usr/bin/env bash
# Builds Gorvane for its real target, 32-bit x86 Windows, and checks the images.
# Usage: scripts/target.sh [--no-deps] [--self-test]
#   --self-test  instead, plant faults one at a time in a copy of the tree
#                and show that each one fails the build or its checks
#
#   build/target/guarded-dbg/Gorvane.sys, build/target/guarded-release/Gorvane.sys
#       clang in MSVC mode (i686-pc-windows-msvc) and lld-link, against our own
#       kernel declarations (target/kernel) and Filter Manager declarations
#       (target/include): __try/__except guard the client's buffers.
#   build/target/check-dbg/GorvaneCompileCheck.sys, build/target/check-release/...
#       mingw-w64's gcc against mingw-w64's kernel declarations: an independent
#       compile-and-link check of the same sources, NOT a driver to install (gcc
#       has no __try on x86, so GORVANE_COMPILE_CHECK makes the guard a plain block).
#
# Each image must be PE32, native subsystem, Intel 80386, entered at
# DriverEntry@8, importing from ntoskrnl.exe, HAL.dll, FLTMGR.SYS and cng.sys
# (the kernel's random number generator, which keys the index) only, with
# no C++ runtime symbol, no static constructor, a base relocation table, a valid
# checksum and no function whose stack frame exceeds 1024 bytes.  Every build
# also holds its declarations to the stand-in's values of every constant, size
# and offset that the driver uses (target/values.h).
set -euo pipefail
cd "$(dirname "$0")/.."

deps=1
selftest=0
for arg in "$@"; do
  case "$arg" in
    --no-deps) deps=0 ;;
    --self-test) selftest=1 ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "target.sh: unknown option: $arg" >&2; exit 2 ;;
  esac
done
[ "$deps" -eq 1 ] && scripts/deps.sh --target

# --- Self-test: each planted fault must be refused, with its own message ---
if [ "$selftest" -eq 1 ]; then
  faults=(
    "a callback without FLTAPI|driver/gorvane.h driver/gorvane.cpp|sed|s/ FLTAPI//|cannot initialize"
    "DriverEntry without NTAPI|driver/gorvane.h driver/gorvane.cpp|sed|s/NTSTATUS NTAPI/NTSTATUS/|PDRIVER_INITIALIZE"
    "a stand-in status that differs|platform/include/standin/ntstatus.h|sed|s/0x00000104L/0x00000105L/|STATUS_REPARSE differs from the stand-in's"
    "a stand-in layout that differs|platform/include/fltKernel.h|sed|/ULONG Opaque\[11\];/d|sizeof\(ERESOURCE\) differs from the stand-in's"
    "a platform name missing from the list|driver/gorvane.cpp|append|extern \"C\" NTSTATUS GvDenied(VOID) { return STATUS_ACCESS_DENIED; }|does not list: STATUS_ACCESS_DENIED"
    "a frame over 1 KB|driver/gorvane.cpp|append|extern \"C\" UCHAR GvBig(VOID) { UCHAR Big[1100]; RtlZeroMemory(Big, sizeof(Big)); ZwClose((HANDLE)Big); return Big[7]; }|stack frame size|frame size of"
    "a static constructor|driver/gorvane.cpp|append|static ULONG GvDynamic = RtlLengthSid(NULL); extern \"C\" ULONG GvUse(VOID) { return GvDynamic; }|static constructors"
    "the C++ runtime|driver/gorvane.cpp|append|extern \"C\" VOID GvNew(VOID) { delete new int; }|undefined symbol|undefined reference|C\+\+ runtime"
  )
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  for fault in "${faults[@]}"; do
    IFS='|' read -r what files how change expected <<<"$fault"
    rm -rf "$scratch/tree" && mkdir -p "$scratch/tree"
    cp -r driver include platform target scripts "$scratch/tree/"
    for f in $files; do
      if [ "$how" = sed ]; then sed -i -E "$change" "$scratch/tree/$f"; else echo "$change" >>"$scratch/tree/$f"; fi
      cmp -s "$f" "$scratch/tree/$f" && { echo "target.sh: self-test: '$what' changed nothing in $f" >&2; exit 1; }
    done
    if (cd "$scratch/tree" && scripts/target.sh --no-deps) >"$scratch/log" 2>&1; then
      echo "target.sh: self-test: '$what' was not refused" >&2; exit 1
    fi
    grep -qE "$expected" "$scratch/log" || {
      cat "$scratch/log" >&2; echo "target.sh: self-test: '$what' failed for another reason" >&2; exit 1; }
    echo "self-test: refused $what"
  done
  echo "target.sh: every planted fault was refused"
  exit 0
fi

out=build/target
rm -rf "$out"
mkdir -p "$out"
fail() { echo "target.sh: $*" >&2; exit 1; }

MINGW_DDK=/usr/share/mingw-w64/include/ddk
MINGW_LIB=/usr/i686-w64-mingw32/lib
FRAME_LIMIT=1024
sources=(driver/*.cpp)

# --- Every platform name the driver uses is in target/values.h -------------
# The sources without comments and literals; the names the system defines
# itself (driver/, include/), the build switches and the compiler's own
# (__*) are not the platform's.
used="$(for f in "${sources[@]}" driver/*.h; do
          g++ -fpreprocessed -dD -E -P -w -x c++ "$f"
        done | sed -E 's/"([^"\\]|\\.)*"//g; s/'\''([^'\''\\]|\\.)*'\''//g' |
        grep -oE '\b[A-Z_][A-Z0-9_]{2,}\b' | grep -v '^__' | sort -u)"
own="$( (grep -ohE '#define +[A-Za-z_][A-Za-z0-9_]*' driver/*.h driver/*.cpp include/*.h | awk '{print $2}'
         grep -hE '^\} *[A-Za-z_]' driver/*.h driver/*.cpp include/*.h | grep -oE '[A-Za-z_][A-Za-z0-9_]*'
         printf '%s\n' DBG _MSC_VER STANDIN_PLATFORM GORVANE_COMPILE_CHECK) | sort -u)"
listed="$(grep -oE '^GV_[A-Z]+\([A-Za-z_][A-Za-z0-9_ ]*' target/values.h | sed -E 's/^GV_[A-Z]+\(//; s/ .*//' | sort -u)"
missing="$(comm -23 <(echo "$used") <(echo "$own") | comm -23 - <(echo "$listed"))"
[ -z "$missing" ] || fail "names the driver uses that target/values.h does not list: $(echo $missing)"

# --- The stand-in's values, at 32 bits -------------------------------------
g++ -m32 -std=c++20 -Wall -Wextra -Werror -Iplatform/include -Iinclude -Idriver -Itarget \
  target/standin_values.cpp -o "$out/standin_values"
"$out/standin_values" >"$out/standin_values.h"
echo "constants check: $(grep -c '^static_assert' "$out/standin_values.h") values, sizes and offsets"

# --- Builds ----------------------------------------------------------------
common=(-std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-sse -mno-mmx
        -Wall -Wextra -Werror -Wframe-larger-than=$FRAME_LIMIT -Iinclude -Idriver -I"$out")

llvm-dlltool -m i386 -k -d target/fltmgr.def -l "$out/fltmgr.lib"
i686-w64-mingw32-dlltool -m i386 -k -d target/fltmgr.def -l "$out/libfltmgr.a"
llvm-dlltool -m i386 -k -d target/cng.def -l "$out/cng.lib"
i686-w64-mingw32-dlltool -m i386 -k -d target/cng.def -l "$out/libcng.a"

build_guarded() { # DIR DBG OPT
  local dir="$out/$1" obj=()
  mkdir -p "$dir"
  local flags=(-target i686-pc-windows-msvc -fms-extensions -nostdlibinc "${common[@]}" -DDBG="$2" "$3"
               -Itarget/kernel -Itarget/include)
  clang++ "${flags[@]}" -fsyntax-only target/check_values.cpp
  for f in "${sources[@]}"; do
    clang++ "${flags[@]}" -fstack-usage -c "$f" -o "$dir/$(basename "$f" .cpp).obj"
    obj+=("$dir/$(basename "$f" .cpp).obj")
  done
  lld-link /nologo /WX /machine:x86 /driver /subsystem:native /entry:DriverEntry /nodefaultlib /safeseh:no \
    /base:0x10000 /map:"$dir/Gorvane.map" /out:"$dir/Gorvane.sys" "${obj[@]}" \
    "$out/fltmgr.lib" "$out/cng.lib" "$MINGW_LIB/libntoskrnl.a" "$MINGW_LIB/libhal.a"
  set_checksum "$dir/Gorvane.sys"
}

build_check() { # DIR DBG OPT
  local dir="$out/$1" obj=()
  mkdir -p "$dir"
  local flags=("${common[@]}" -DDBG="$2" "$3" -DGORVANE_COMPILE_CHECK -Itarget/include -isystem "$MINGW_DDK")
  i686-w64-mingw32-g++ "${flags[@]}" -fsyntax-only target/check_values.cpp
  for f in "${sources[@]}"; do
    i686-w64-mingw32-g++ "${flags[@]}" -fstack-usage -c "$f" -o "$dir/$(basename "$f" .cpp).o"
    obj+=("$dir/$(basename "$f" .cpp).o")
  done
  i686-w64-mingw32-g++ -nostdlib -s -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8 -Wl,--disable-stdcall-fixup -Wl,--fatal-warnings \
    -Wl,--image-base,0x10000 -Wl,--dynamicbase -Wl,--nxcompat -Wl,-Map,"$dir/GorvaneCompileCheck.map" \
    -o "$dir/GorvaneCompileCheck.sys" "${obj[@]}" "$out/libfltmgr.a" "$out/libcng.a" -L"$MINGW_LIB" -lntoskrnl -lhal
}

# The image's checksum, which the kernel requires of a driver: the 16-bit
# one's-complement sum of the file with the field itself read as zero, plus
# the file's length.
checksum_offset() { echo $(( $(od -An -t u4 -j 60 -N 4 "$1") + 4 + 20 + 64 )); }
compute_checksum() {
  local at; at="$(checksum_offset "$1")"
  od -An -v -t u2 -w2 "$1" |
    awk -v skip=$((at / 2)) -v len="$(stat -c %s "$1")" '
      NR - 1 == skip || NR - 1 == skip + 1 { next }
      { s += $1; s = (s % 65536) + int(s / 65536) }
      END { s = (s % 65536) + int(s / 65536); printf "%u\n", s + len }'
}
set_checksum() {
  local sum at; sum="$(compute_checksum "$1")"; at="$(checksum_offset "$1")"
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((sum & 255)) $((sum >> 8 & 255)) $((sum >> 16 & 255)) $((sum >> 24 & 255)))" |
    dd of="$1" bs=1 seek="$at" conv=notrunc status=none
}

# --- Checks ----------------------------------------------------------------
check_image() { # DIR IMAGE MAP GUARDED
  local dir="$1" image="$1/$2" map="$1/$3" guarded="$4" headers kind
  kind="$(file -b "$image")"
  grep -q '^PE32 executable (native) Intel 80386' <<<"$kind" || fail "$image: $kind"
  headers="$(llvm-readobj --file-headers "$image")"
  grep -q 'Machine: IMAGE_FILE_MACHINE_I386' <<<"$headers" || fail "$image: not Intel 80386"
  grep -q 'Magic: 0x10B' <<<"$headers" || fail "$image: not PE32"
  grep -q 'Subsystem: IMAGE_SUBSYSTEM_NATIVE' <<<"$headers" || fail "$image: not the native subsystem"

  # The entry point is DriverEntry@8, the __stdcall DriverEntry of two arguments.
  local base entry at
  base="$(awk '/ImageBase:/ {print $2}' <<<"$headers")"
  entry="$(awk '/AddressOfEntryPoint:/ {print $2}' <<<"$headers")"
  at="$(grep -E '[ _]DriverEntry@8( |$)' "$map" | grep -oE '0x[0-9a-fA-F]{8,}|\b[0-9a-fA-F]{16}\b' | head -1 || true)"
  [ -n "$at" ] || fail "$image: no DriverEntry@8 in $map"
  [ $(( 0x${at#0x} - base )) -eq $(( entry )) ] || fail "$image: entry $entry is not DriverEntry@8"

  # Imports from the kernel, the HAL, the Filter Manager and cng.sys only.
  local imports dlls
  imports="$(llvm-readobj --coff-imports "$image")"
  dlls="$(awk '/^  Name:/ {print $2}' <<<"$imports" | sort -u | tr '\n' ' ')"
  for d in $dlls; do
    case "$d" in ntoskrnl.exe|HAL.dll|FLTMGR.SYS|cng.sys) ;; *) fail "$image: imports from $d" ;; esac
  done
  grep -q 'Name: FLTMGR.SYS' <<<"$imports" || fail "$image: no import from FLTMGR.SYS"
  grep -q 'Symbol: BCryptGenRandom' <<<"$imports" || fail "$image: no BCryptGenRandom import from cng.sys"

  # No C++ runtime: nothing undefined in the objects but the platform's
  # routines, and no section of constructors to run.
  local undefined
  undefined="$(llvm-nm -u "$dir"/*.o* | awk 'NF == 2 {print $2}' | sort -u)"
  if grep -E '^(\?\?[23_]|__cxa_|__gxx_|_Unwind_|__CxxFrameHandler|__std_|_purecall|___?atexit|_?_Init_thread|__RTDynamicCast|__RTtypeid|__security_)' <<<"$undefined"; then
    fail "$image: C++ runtime symbols above"
  fi
  if llvm-objdump -h "$dir"/*.o* "$image" | grep -E '\.(CRT\$XC|ctors|init_array)'; then
    fail "$image: static constructors above"
  fi

  llvm-readobj --sections "$image" | grep -c 'Name: \.reloc' >/dev/null || fail "$image: no base relocations"
  [ "$(compute_checksum "$image")" -eq $(( 0x$(i686-w64-mingw32-objdump -p "$image" | awk '/^CheckSum/ {print $2}') )) ] ||
    fail "$image: checksum does not match"

  # The guarded build registers a frame handler (fs:0) and imports its
  # dispatcher from the kernel.
  if [ "$guarded" = 1 ]; then
    grep -q 'Symbol: _except_handler3' <<<"$imports" || fail "$image: no _except_handler3 import"
    llvm-objdump -d "$image" | grep -c '%fs:0$' >/dev/null || fail "$image: no exception registration"
  fi

  # Stack frames.
  local frames
  frames="$(cat "$dir"/*.su | awk -F'\t' '{print $2 "\t" $1}' | sort -rn)"
  awk -F'\t' -v max=$FRAME_LIMIT '$1 > max { bad = 1 } END { exit bad }' <<<"$frames" ||
    fail "$image: frames over $FRAME_LIMIT bytes: $(awk -F'\t' -v max=$FRAME_LIMIT '$1 > max' <<<"$frames")"

  printf '%s: %s, %s bytes\n' "$image" "$kind" "$(stat -c %s "$image")"
  printf '  imports: %s\n' "$(awk '/^  Name:/ {d = $2} /Symbol:/ {n[d]++} END {for (k in n) printf "%s (%d) ", k, n[k]}' <<<"$imports")"
  printf '  largest frames: %s\n' "$(head -3 <<<"$frames" | awk -F'\t' '{n = $2; if (match(n, /[A-Za-z_][A-Za-z0-9_@]*\(/)) n = substr(n, RSTART, RLENGTH - 1); else sub(/.*:/, "", n); printf "%s %s, ", n, $1}' | sed 's/, $//')"
}

build_guarded guarded-dbg 1 -O1
build_guarded guarded-release 0 -O2
build_check check-dbg 1 -O1
build_check check-release 0 -O2

check_image "$out/guarded-dbg" Gorvane.sys Gorvane.map 1
check_image "$out/guarded-release" Gorvane.sys Gorvane.map 1
check_image "$out/check-dbg" GorvaneCompileCheck.sys GorvaneCompileCheck.map 0
check_image "$out/check-release" GorvaneCompileCheck.sys GorvaneCompileCheck.map 0
# The guard at run time: a fault in a copy routine called inside __try is
# caught, under Wine when the machine has it (msvcrt.dll's _except_handler3
# stands in for the kernel's).
if command -v wine >/dev/null; then
  probe="$out/sehprobe"
  mkdir -p "$probe"
  printf 'LIBRARY msvcrt.dll\nEXPORTS\nprintf\n_except_handler3\n' >"$probe/msvcrt.def"
  printf 'LIBRARY kernel32.dll\nEXPORTS\nExitProcess@4\n' >"$probe/kernel32.def"
  llvm-dlltool -m i386 -d "$probe/msvcrt.def" -l "$probe/msvcrt.lib"
  llvm-dlltool -m i386 -k -d "$probe/kernel32.def" -l "$probe/kernel32.lib"
  clang++ -target i686-pc-windows-msvc -fms-extensions -nostdlibinc "${common[@]}" -O2 \
    -c target/sehprobe.cpp -o "$probe/sehprobe.obj"
  lld-link /nologo /WX /machine:x86 /subsystem:console /entry:SehProbeStart /nodefaultlib /safeseh:no \
    /out:"$probe/sehprobe.exe" "$probe/sehprobe.obj" "$probe/msvcrt.lib" "$probe/kernel32.lib"
  answer="$(WINEDEBUG=-all timeout 120 wine "$probe/sehprobe.exe" 2>/dev/null | tr -d '\r')" || true
  [ "$answer" = caught ] || fail "the guarded build's handler did not catch a fault (sehprobe: '$answer')"
  echo "sehprobe: a fault in a copy routine inside __try was caught"
else
  echo "sehprobe: skipped, no wine on this machine"
fi
echo "target.sh: all four images pass"
