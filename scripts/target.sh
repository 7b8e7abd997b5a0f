#!/usr/bin/env bash
# Builds Gorvane for its real target, 32-bit x86 Windows, and checks the images.
# Usage: scripts/target.sh [--no-deps] [--driver-only] [--reproducible] [--self-test]
#   --driver-only   the four driver images alone, without Velfo.exe
#   --reproducible  also build the same files in a copy of the tree in another
#                folder and require the same bytes: both Gorvane.sys, their
#                PDBs, Velfo.exe and its PDB
#   --self-test  instead, plant faults one at a time in a copy of the tree
#                and show that each one fails the build or its checks
#
#   Each guarded image has its PDB beside it (gorvane.pdb), and so has
#   build/win32/tool/Velfo.exe (Velfo.pdb, preset win32, built here too): the
#   image names it by file name alone, with the PDB's GUID and age.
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
reproducible=0
tool=1
for arg in "$@"; do
  case "$arg" in
    --no-deps) deps=0 ;;
    --reproducible) reproducible=1 ;;
    --driver-only) tool=0 ;;
    --self-test) selftest=1 ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "target.sh: unknown option: $arg" >&2; exit 2 ;;
  esac
done
[ "$deps" -eq 1 ] && scripts/deps.sh --target
# Each tool with the Debian package that has it.
for need in clang++:clang lld-link:lld llvm-readobj:llvm llvm-pdbutil:llvm llvm-symbolizer:llvm llvm-dlltool:llvm \
            llvm-nm:llvm llvm-objdump:llvm i686-w64-mingw32-g++:g++-mingw-w64-i686 \
            i686-w64-mingw32-dlltool:binutils-mingw-w64-i686 file:file cmake:cmake; do
  command -v "${need%%:*}" >/dev/null ||
    { echo "target.sh: ${need%%:*} not found: install the Debian package ${need#*:} (scripts/deps.sh --target)" >&2; exit 2; }
done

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
    "the PDB named with its folder|scripts/target.sh|sed|s# /pdbaltpath:%_PDB%##|debug directory names the PDB"
    "the build's folder in the objects|scripts/target.sh|sed, built twice|s/ -fdebug-compilation-dir=\. -fcoverage-compilation-dir=\.//|differs when built in another folder"
  )
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  # One fault: its own copy of the tree, built, and the build's refusal
  # judged; the verdict goes to its own file, read back in order below.
  plant() { # N FAULT
    local n="$1" what files how change expected f tree="$scratch/tree$1"
    IFS='|' read -r what files how change expected <<<"$2"
    mkdir -p "$tree"
    cp -r driver include platform target scripts "$tree/"
    local opts=(--no-deps --driver-only)
    [ "$how" = "sed, built twice" ] && opts+=(--reproducible)
    for f in $files; do
      if [ "$how" != append ]; then sed -i -E "$change" "$tree/$f"; else echo "$change" >>"$tree/$f"; fi
      cmp -s "$f" "$tree/$f" && { echo "target.sh: self-test: '$what' changed nothing in $f" >"$scratch/verdict$n"; return 1; }
    done
    if (cd "$tree" && scripts/target.sh "${opts[@]}") >"$scratch/log$n" 2>&1; then
      echo "target.sh: self-test: '$what' was not refused" >"$scratch/verdict$n"; return 1
    fi
    grep -qE "$expected" "$scratch/log$n" || {
      { cat "$scratch/log$n"; echo "target.sh: self-test: '$what' failed for another reason"; } >"$scratch/verdict$n"; return 1; }
    rm -rf "$tree"
    echo "self-test: refused $what" >"$scratch/verdict$n"
  }
  # As many faults at once as the machine has cores (each build runs its
  # four images side by side as well).
  width="$(nproc)"
  pids=()
  for i in "${!faults[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$width" ]; do wait -n || true; done
    plant "$i" "${faults[i]}" &
    pids+=($!)
  done
  failed=0
  for i in "${!faults[@]}"; do
    if wait "${pids[i]}"; then cat "$scratch/verdict$i"; else cat "$scratch/verdict$i" >&2; failed=1; fi
  done
  [ "$failed" = 0 ] || exit 1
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
# itself (driver/, include/), the build switches (the kit's ALLOC_PRAGMA and
# the sections it names, INIT and PAGE, among them) and the compiler's own
# (__*) are not the platform's.
used="$(for f in "${sources[@]}" driver/*.h; do
          g++ -fpreprocessed -dD -E -P -w -x c++ "$f"
        done | sed -E 's/"([^"\\]|\\.)*"//g; s/'\''([^'\''\\]|\\.)*'\''//g' |
        grep -oE '\b[A-Z_][A-Z0-9_]{2,}\b' | grep -v '^__' | sort -u)"
own="$( (grep -ohE '#define +[A-Za-z_][A-Za-z0-9_]*' driver/*.h driver/*.cpp include/*.h | awk '{print $2}'
         grep -hE '^\} *[A-Za-z_]' driver/*.h driver/*.cpp include/*.h | grep -oE '[A-Za-z_][A-Za-z0-9_]*'
         printf '%s\n' DBG _MSC_VER STANDIN_PLATFORM GORVANE_COMPILE_CHECK ALLOC_PRAGMA INIT PAGE) | sort -u)"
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

# CodeView for the PDB, with the source files named from the tree's top and
# no folder of this machine in the objects (the sources are named relative,
# and the compilation folder is given as the top itself).
debug=(-g -gcodeview -fdebug-compilation-dir=. -fcoverage-compilation-dir=. -mno-incremental-linker-compatible)

llvm-dlltool -m i386 -k -d target/fltmgr.def -l "$out/fltmgr.lib"
i686-w64-mingw32-dlltool -m i386 -k -d target/fltmgr.def -l "$out/libfltmgr.a"
llvm-dlltool -m i386 -k -d target/cng.def -l "$out/cng.lib"
i686-w64-mingw32-dlltool -m i386 -k -d target/cng.def -l "$out/libcng.a"

build_guarded() { # DIR DBG OPT
  local dir="$out/$1" obj=()
  mkdir -p "$dir"
  # Frame pointers kept, as the platform's own kernel images keep them: a
  # debugger walks a crash's stack through them.
  local flags=(-target i686-pc-windows-msvc -fms-extensions -nostdlibinc "${common[@]}" -DDBG="$2" "$3"
               -fno-omit-frame-pointer -Itarget/kernel -Itarget/include)
  clang++ "${flags[@]}" -fsyntax-only target/check_values.cpp
  for f in "${sources[@]}"; do
    clang++ "${flags[@]}" "${debug[@]}" -fstack-usage -c "$f" -o "$dir/$(basename "$f" .cpp).obj"
    obj+=("$dir/$(basename "$f" .cpp).obj")
  done
  lld-link /nologo /WX /machine:x86 /driver /subsystem:native /entry:DriverEntry /nodefaultlib /safeseh:no \
    /base:0x10000 /opt:ref /opt:icf /debug:full /pdb:"$dir/gorvane.pdb" /pdbaltpath:%_PDB% /pdbsourcepath:'C:\src' /Brepro \
    /map:"$dir/Gorvane.map" /out:"$dir/Gorvane.sys" "${obj[@]}" \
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

# The image's debug directory names its PDB by file name alone, and the
# PDB's GUID and age are the ones the image names: a debugger given the
# symbol folder finds this PDB for this image and no other.
check_pdb() { # IMAGE PDB
  local image="$1" pdb="$2" dir summary name guid age pguid page
  dir="$(llvm-readobj --coff-debug-directory "$image")"
  [ "$(grep -c 'Type: CodeView' <<<"$dir")" = 1 ] || fail "$image: not one CodeView entry in its debug directory"
  name="$(awk '/PDBFileName:/ {print $2}' <<<"$dir")"
  [ "$name" = "$(basename "$pdb")" ] || fail "$image: its debug directory names the PDB '$name', not $(basename "$pdb")"
  # The GUID as the image holds it, 16 bytes, in the PDB's notation
  # (the first three fields little-endian).
  guid="$(sed -n 's/.*PDBGUID: (\(.*\))/\1/p' <<<"$dir" | awk '{printf "%s%s%s%s-%s%s-%s%s-%s%s-%s%s%s%s%s%s", $4,$3,$2,$1, $6,$5, $8,$7, $9,$10, $11,$12,$13,$14,$15,$16}')"
  age="$(awk '/PDBAge:/ {print $2}' <<<"$dir")"
  summary="$(llvm-pdbutil dump -summary "$pdb")" || fail "$pdb: not a PDB llvm-pdbutil reads"
  pguid="$(sed -n 's/.*GUID: {\(.*\)}/\1/p' <<<"$summary")"
  page="$(awk '/ Age:/ {print $2}' <<<"$summary")"
  [ -n "$guid" ] && [ "$guid" = "$pguid" ] || fail "$image: GUID {$guid} in the image, {$pguid} in $pdb"
  [ -n "$age" ] && [ "$age" = "$page" ] || fail "$image: age $age in the image, $page in $pdb"
  printf '  %s: GUID {%s}, age %s, named "%s" by the image\n' "$pdb" "$guid" "$age" "$name"
}

# The PDB gives routine and line: the symbolizer, reading the PDB beside
# the image, names PortMessageNotify and its file for an address inside it.
check_symbol() { # IMAGE MAP
  local at where
  at="$(awk '$2 == "_PortMessageNotify@24" {print $3}' "$2")"
  [ -n "$at" ] || fail "$1: no PortMessageNotify in $2"
  where="$(llvm-symbolizer --obj="$1" "0x$(printf '%x' $(( 0x$at + 16 )))" | tr '\n' ' ')"
  grep -qE '^PortMessageNotify .*driver.gorvane\.cpp:[1-9][0-9]*' <<<"$where" ||
    fail "$1: the PDB does not name PortMessageNotify with its line (llvm-symbolizer: $where)"
  printf '  PortMessageNotify+0x10: %s\n' "$where"
}

# The four images share nothing but the import libraries above, so they are
# built side by side, each with its own log; a failed one's log is shown and
# fails the build.
builds=("build_guarded guarded-dbg 1 -O1" "build_guarded guarded-release 0 -O2"
        "build_check check-dbg 1 -O1" "build_check check-release 0 -O2")
pids=()
for b in "${builds[@]}"; do
  read -r _ name _ <<<"$b"
  $b >"$out/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!builds[@]}"; do
  read -r _ name _ <<<"${builds[i]}"
  if ! wait "${pids[i]}"; then cat "$out/$name.log" >&2; failed=1; fi
done
[ "$failed" = 0 ] || fail "an image did not build"

check_image "$out/guarded-dbg" Gorvane.sys Gorvane.map 1
check_pdb "$out/guarded-dbg/Gorvane.sys" "$out/guarded-dbg/gorvane.pdb"
check_symbol "$out/guarded-dbg/Gorvane.sys" "$out/guarded-dbg/Gorvane.map"
check_image "$out/guarded-release" Gorvane.sys Gorvane.map 1
check_pdb "$out/guarded-release/Gorvane.sys" "$out/guarded-release/gorvane.pdb"
check_symbol "$out/guarded-release/Gorvane.sys" "$out/guarded-release/Gorvane.map"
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

# --- Velfo.exe and its PDB ----------------------------------------------------
compared=("$out/guarded-dbg/Gorvane.sys" "$out/guarded-dbg/gorvane.pdb" "$out/guarded-release/Gorvane.sys"
          "$out/guarded-release/gorvane.pdb")
if [ "$tool" = 1 ]; then
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 >/dev/null
  check_pdb build/win32/tool/Velfo.exe build/win32/tool/Velfo.pdb
  compared+=(build/win32/tool/Velfo.exe build/win32/tool/Velfo.pdb)
fi

# --- The same bytes from another folder ---------------------------------------
# A copy of the tree (without its builds) in a folder of another name and
# depth builds the same images: nothing of the build's folder or time is in
# them.
if [ "$reproducible" = 1 ]; then
  other="$(mktemp -d)/another-clone"
  trap 'rm -rf "$(dirname "$other")"' EXIT
  mkdir "$other"
  tar -c --exclude=./build --exclude=./.git . | tar -x -C "$other"
  inner=(--no-deps)
  [ "$tool" = 1 ] || inner+=(--driver-only)
  (cd "$other" && scripts/target.sh "${inner[@]}") >"$other.log" 2>&1 || { cat "$other.log" >&2; fail "the copy did not build"; }
  for f in "${compared[@]}"; do
    cmp "$f" "$other/$f" || fail "$f differs when built in another folder"
    printf 'reproducible: %s  %s\n' "$(sha256sum <"$f" | cut -c1-64)" "$f"
  done
fi
