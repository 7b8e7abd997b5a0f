#!/usr/bin/env bash
# Runs the real Gorvane.sys images (guarded DBG and release builds of
# scripts/target.sh) in Wine's kernel-driver host, winedevice.exe, on the test
# Filter Manager of tests/winekernel, installed through driver/gorvane.inf and
# driven by the shipped Velfo.exe; compares each case of tests/wine/cases.sh
# with native Velfo on the stand-in machine, byte for byte; runs the creates
# of tests/winekernel/creates.tsv and the hostile buffers; and judges the
# host's log.
# Usage: scripts/winekernel-test.sh [--no-build] [--image dbg|release] [--verifier] [PATTERN]
#        scripts/winekernel-test.sh [--verifier] --self-test
#   --no-build   take build/debug, build/win32 and build/target as they are
#                (the test's own pieces in build/winekernel are always built)
#   --image      run one image only (default: both)
#   --verifier   run every case under the test Filter Manager's verifier
#                (special pool, IRQL, critical regions, resources, handles),
#                then sweep the low-resources simulation over every call point
#                of a sequence of requests; one summary line per image:
#                "verifier: N blocks under special pool, N failure points,
#                N IRQL checks, N faults" (docs/wine.md)
#   PATTERN      run only the cases whose name contains PATTERN
#   --self-test  instead, plant faults one at a time in a copy of the tree
#                (the guard of PortMessageNotify removed, the Parameters key
#                renamed, an assertion that fires) and show that each one
#                fails the run
#   GORVANE_PACKAGE=DIR  run the signed images and Velfo.exe of the package
#                that scripts/package.sh built in DIR (release gorvane.sys,
#                checked/gorvane.sys for dbg), as they ship; .ci/run sets it
#
# A host that dies is shown with the report of Wine's debugger, which reads
# the image's PDB (installed beside it): the routine, file and line of each
# frame.
#
# A run fails on any difference, on an unhandled exception, page fault or
# RtlAssert line in the host's log, on a rule the test Filter Manager saw
# broken, and on a port, connection or pool block left at unload.  A host
# that dies fails the run, and the cases after it are reported as not run.
# The two images run side by side, each in a Wine prefix of its own in a
# temporary directory with one persistent wineserver; every Wine process of
# those prefixes and every machine started here is stopped at the end.
#
# A Wine run whose client lost its connection to the wineserver (no output,
# exit status 0, and on standard error exactly the line WINE_LOST_LINE of
# scripts/wine-lib.sh), lost before any code of the program ran, is run
# again once and counted: every run of Velfo.exe, wkctl.exe (the holder's
# too), sc, reg and rundll32.  The summary line gives the count, and the run
# fails when more runs than server_losses_allowed did so.  A run again that
# loses its server too fails where it ran; any other failure fails at once.
# Exit 2: Wine, an image or a build missing, or a prefix that cannot boot.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
me=winekernel-test.sh

build=1
images="dbg release"
pattern=""
selftest=0
verifier=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,/^[^#]/p' "$0" | sed -n 's/^# \{0,1\}//p'; exit 0 ;;
    --no-build) build=0 ;;
    --self-test) selftest=1 ;;
    --verifier) verifier=1 ;;
    --image)
      [ $# -ge 2 ] || { echo "$me: --image needs dbg or release" >&2; exit 2; }
      case "$2" in dbg|release) images="$2" ;; *) echo "$me: --image: dbg or release, not $2" >&2; exit 2 ;; esac
      shift ;;
    -*) echo "$me: unknown option: $1" >&2; exit 2 ;;
    *) [ -z "$pattern" ] || { echo "$me: one PATTERN at most" >&2; exit 2; }; pattern="$1" ;;
  esac
  shift
done

for tool in wine wineserver wineboot i686-w64-mingw32-g++ i686-w64-mingw32-gcc i686-w64-mingw32-dlltool iconv python3; do
  command -v "$tool" >/dev/null || { echo "$me: $tool not found (scripts/deps.sh --wine --cross)" >&2; exit 2; }
done

# --- Self-test: each planted fault must fail the run, for its own reason ---
if [ "$selftest" = 1 ]; then
  unset GORVANE_PACKAGE # the images built from the changed copies
  [ -x build/debug/bin/Velfo ] && [ -f build/win32/tool/Velfo.exe ] ||
    { echo "$me: --self-test needs build/debug and build/win32 (run once without --no-build)" >&2; exit 2; }
  # WHAT|FILE|SED EXPRESSION|CASES TO RUN|WHAT THE FAILURE SAYS
  faults=(
    "the guard of PortMessageNotify removed|driver/gorvane.cpp|s/^    GV_TRY$/    if (TRUE)/; s/^    GV_EXCEPT$/    else/|hostile: unreadable input|PortMessageNotify.*gorvane\\.cpp:[0-9]+"
    "the Parameters key renamed|driver/gorvaneregistry.cpp|s/GV_TEXT\(\"\\\\\\\\Parameters\"\)/GV_TEXT(\"\\\\\\\\Parameterz\")/|set, persistent|stored value differs"
    "an assertion that fires|driver/gorvane.cpp|s/^    \*pConnectionCookie = ClientPort;$/    ASSERT(ClientPort == NULL);\n&/|set, at once|RtlAssert"
  )
  # With --verifier, the verifier's own faults instead, each found by its
  # check and named by it.
  verifier_flag=()
  if [ "$verifier" = 1 ]; then
    verifier_flag=(--verifier)
    faults=(
      "a one-byte overrun of a pool block|driver/gorvane.cpp|s/^    RtlCopyMemory\(ServiceRegistryPath.Buffer, RegistryPath->Buffer, RegistryPath->Length\);$/&\n    ((PUCHAR)ServiceRegistryPath.Buffer)[RegistryPath->MaximumLength] = 0;/|set, at once|verifier: fault: overrun"
      "a use after free|driver/gorvane.cpp|s/^( *)ExFreePoolWithTag\(ServiceRegistryPath.Buffer, 0\);$/&\n\1if (*(volatile UCHAR *)ServiceRegistryPath.Buffer == 1) { ServiceRegistryPath.Length = 0; }/|set, at once|verifier: fault: use after free"
      "a leak on a failure path|driver/gorvanecommit.cpp|s/^    if \(usKeyPath.Buffer != NULL\) \{$/    if (usKeyPath.Buffer != NULL \&\& NT_SUCCESS(status)) {/|low resources|verifier: fault: leak"
      "a pageable routine called at DISPATCH_LEVEL|driver/gorvane.cpp|s/^#include \"gorvane.h\"$/&\nextern \"C\" __declspec(dllimport) UCHAR __fastcall KfRaiseIrql(UCHAR NewIrql);\nextern \"C\" __declspec(dllimport) VOID __fastcall KfLowerIrql(UCHAR NewIrql);/; s/^    status = CreateControlPort\(\);$/    {\n        UCHAR gvIrql = KfRaiseIrql(2);\n        status = CreateControlPort();\n        KfLowerIrql(gvIrql);\n    }/|set, at once|verifier: fault: IRQL"
      "the stored value's records probed as a client's memory|driver/gorvaneregistry.cpp|s/KernelMode, FALSE, TRUE,/UserMode, FALSE, TRUE,/|remove|verifier: fault: client memory"
    )
  fi
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  for fault in "${faults[@]}"; do
    IFS='|' read -r what file change cases expected <<<"$fault"
    rm -rf "$scratch/tree" && mkdir -p "$scratch/tree/build"
    cp -r driver include platform target scripts tests tool "$scratch/tree/"
    ln -s "$root/build/debug" "$root/build/win32" "$scratch/tree/build/" # native Velfo and Velfo.exe as built
    sed -i -E "$change" "$scratch/tree/$file"
    cmp -s "$file" "$scratch/tree/$file" && { echo "$me: self-test: '$what' changed nothing in $file" >&2; exit 1; }
    (cd "$scratch/tree" && scripts/target.sh --no-deps --driver-only >"$scratch/target.log" 2>&1) ||
      { cat "$scratch/target.log" >&2; echo "$me: self-test: '$what': the image did not build" >&2; exit 1; }
    if (cd "$scratch/tree" && scripts/winekernel-test.sh --no-build --image dbg "${verifier_flag[@]}" "$cases") >"$scratch/log" 2>&1; then
      cat "$scratch/log" >&2; echo "$me: self-test: '$what' passed the run" >&2; exit 1
    fi
    grep -qE "$expected" "$scratch/log" || {
      cat "$scratch/log" >&2; echo "$me: self-test: '$what' failed the run for another reason" >&2; exit 1; }
    echo "self-test: $what fails the run:"
    { grep -m1 -E "^($expected)" "$scratch/log" || grep -m1 -E "$expected" "$scratch/log"; } | cut -c1-300 | sed "s/^/  /"
  done
  echo "$me: every planted fault failed the run"
  exit 0
fi

# --- Builds ------------------------------------------------------------------
if [ "$build" = 1 ]; then
  scripts/target.sh --no-deps >/dev/null
  for preset in debug win32; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j 6 >/dev/null
  done
fi
native_bin="$root/build/debug/bin"
# The images and Velfo.exe under test: the package's, or the builds'.
package="${GORVANE_PACKAGE:-}"
velfo_file=build/win32/tool/Velfo.exe
[ -n "$package" ] && velfo_file="$package/Velfo.exe"
image_file() { # IMAGE: its Gorvane.sys; its PDB lies beside it
  if [ -z "$package" ]; then echo "build/target/guarded-$1/Gorvane.sys"
  elif [ "$1" = dbg ]; then echo "$package/checked/gorvane.sys"
  else echo "$package/gorvane.sys"; fi
}
for f in "$native_bin/Velfo" "$native_bin/standin" "$velfo_file"; do
  [ -e "$f" ] || { echo "$me: $f missing (run without --no-build${package:+; scripts/package.sh builds $package})" >&2; exit 2; }
done
for image in $images; do
  [ -f "$(image_file "$image")" ] && [ -f "$(dirname "$(image_file "$image")")/gorvane.pdb" ] ||
    { echo "$me: $(image_file "$image") or its gorvane.pdb missing (scripts/target.sh, scripts/package.sh)" >&2; exit 2; }
done

# The test's own pieces: the Filter Manager (a PE kernel DLL against Wine's
# ntoskrnl.exe through mingw-w64's import libraries), the fltlib.dll that
# Velfo.exe loads, and wkctl.exe.  Runs of this test at once take turns to
# build them (dlltool's temporary files lie in the working directory) and
# each copies them for itself before the next may build them again.
wk="$root/build/winekernel"
mkdir -p "$wk"
exec {build_lock}>"$wk/.lock"
flock "$build_lock"
kflags=(-std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -O1 -Wall -Wextra -Werror
        -Wno-missing-field-initializers -Itarget/include -isystem /usr/share/mingw-w64/include/ddk)
i686-w64-mingw32-dlltool -m i386 -k -d tests/winekernel/ntoskrnl-extra.def -l "$wk/libntoskrnl-extra.a"
i686-w64-mingw32-dlltool -m i386 -k -d tests/winekernel/ntdll-extra.def -l "$wk/libntdll-extra.a"
i686-w64-mingw32-g++ "${kflags[@]}" -c tests/winekernel/fltmgr.cpp -o "$wk/fltmgr.o"
i686-w64-mingw32-g++ "${kflags[@]}" -c tests/winekernel/verifier.cpp -o "$wk/verifier.o"
i686-w64-mingw32-g++ -shared -nostdlib -s -Wl,--subsystem,native -Wl,--entry,_FmDllEntry@12 \
  -Wl,--disable-stdcall-fixup -Wl,--kill-at -Wl,--dynamicbase -Wl,--image-base,0x20000 -o "$wk/fltmgr.sys" \
  "$wk/fltmgr.o" "$wk/verifier.o" tests/winekernel/fltmgr.def -L/usr/i686-w64-mingw32/lib -L"$wk" -lntoskrnl \
  -lntoskrnl-extra -lntdll-extra -lhal -lgcc
i686-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -shared -static-libgcc -Wl,--kill-at -o "$wk/fltlib.dll" \
  tests/winekernel/fltlib.c -lntdll
i686-w64-mingw32-dlltool --input-def tool/fltlib.def --dllname fltlib.dll --output-lib "$wk/libfltlib.a" --kill-at
i686-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -static-libgcc -o "$wk/wkctl.exe" tests/winekernel/wkctl.c -L"$wk" -lfltlib

# --- The run's own places ----------------------------------------------------
work="$(mktemp -d /tmp/gorvane-winekernel.XXXXXX)"
state="$work/state"
holder_pid=""
hold_fd=""
export STANDIN_STATE="$state"
# WINE_LOST_LINE, is_lost_server, start_holder; the settings below are this
# test's own.
# shellcheck source=scripts/wine-lib.sh
. scripts/wine-lib.sh
export LC_ALL=C.UTF-8 # Wine reads the arguments as UTF-8 and hands them on in code page 1252
export WINEARCH=win32 # each image runs in a prefix of its own: $work/prefix-IMAGE
# DbgPrint is on warn+debugstr, RtlAssert a fixme of ntdll; winedevice.exe
# inherits this, and its standard error, from the wineboot that starts it.
export WINEDEBUG="warn+debugstr,fixme-all,fixme+ntdll,err-winediag,err-systray,err-ole,err-explorer"
export WINEDLLOVERRIDES="mscoree,mshtml=;fltmgr.sys=n;fltlib=n"
unset DISPLAY WAYLAND_DISPLAY
USER="$(id -un)"
export USER
params_key='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Gorvane\Parameters'

machine() { "$native_bin/standin" "$@"; }
release_holder() {
  if [ -n "$hold_fd" ]; then exec {hold_fd}>&-; hold_fd=""; fi
  if [ -n "$holder_pid" ]; then wait "$holder_pid" || true; holder_pid=""; fi
}
cleanup() {
  set +e
  release_holder
  machine status >/dev/null 2>&1 && machine stop >/dev/null 2>&1
  local prefix
  for prefix in "$work"/prefix-*; do
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

app="$work/app"
mkdir "$app"
cp "$velfo_file" "$wk/fltlib.dll" "$wk/wkctl.exe" "$app/"
cp "$wk/fltmgr.sys" "$work/fltmgr.sys"
exec {build_lock}>&-
started=$SECONDS
# A Windows path of this machine's file, as Wine's Z: drive shows it.
winpath() { local p="Z:$1"; printf '%s' "${p//\//\\}"; }

# --- Runs that lost their Wine server -------------------------------------------
# Each image counts its Wine runs in $iw/runs (a byte a run) and the runs
# that lost their server and ran again in $iw/lost (a line a run), in files,
# since many runs are made in command substitutions; the notes go to the
# image's own output (lost_note_fd), whatever the caller did with the run's.
lost_note_fd=2
# client_what COMMAND...: the program and its arguments, without the timeout
# and wine before them.
client_what() {
  while [ $# -gt 1 ] && [[ "$1" =~ ^(command|timeout|-k|[0-9]+|wine)$ ]]; do shift; done
  printf '%.100s\n' "${1##*/}${2:+ ${*:2}}"
}
# wine_client COMMAND...: runs COMMAND, a Wine client, with its standard
# output and error held in files and passed on once it has ended; a run
# with the signature of a lost server is run again once (nothing of the
# program ran, so nothing is done twice) and counted.  A run again that
# loses its server too is passed on with exit status 1, and fails the image
# at its end (in $iw/lost-again), even where a failed request is expected.
wine_client() {
  local base="$iw/client.$BASHPID" status attempt
  for attempt in 1 2; do
    status=0
    printf x >>"$iw/runs"
    "$@" >"$base.out" 2>"$base.err" || status=$?
    is_lost_server "$status" "$base.out" "$base.err" || break
    if [ "$attempt" = 1 ]; then
      client_what "$@" >>"$iw/lost"
      echo "again $image: $(client_what "$@"): the Wine client lost its server" >&"$lost_note_fd"
    else
      client_what "$@" >>"$iw/lost-again"
      echo "LOST  $image: $(client_what "$@"): the Wine client lost its server again" >&"$lost_note_fd"
      status=1
    fi
  done
  cat "$base.out"
  cat "$base.err" >&2
  rm -f "$base.out" "$base.err"
  return "$status"
}
# Every `wine` of this test is a wine_client, except the holder's, whose
# "held" must be read while it runs (hold_port).
wine() { wine_client command wine "$@"; }
wkctl() { wine "$app/wkctl.exe" "$@"; }
velfo_exe() { wine "$app/Velfo.exe" "$@"; }
holder=(wine "$app/wkctl.exe" hold)
if [ "$verifier" = 1 ]; then
  # A driver that the verifier stopped half-way may never answer: each
  # client is given 60 s, after which it is killed and its case fails.
  wkctl() { wine_client timeout -k 5 60 wine "$app/wkctl.exe" "$@"; }
  velfo_exe() { wine_client timeout -k 5 60 wine "$app/Velfo.exe" "$@"; }
  holder=(timeout -k 5 60 wine "$app/wkctl.exe" hold)
fi
# hold_port: wkctl.exe hold started as start_holder starts a holder (its
# files $iw/hold.*), and started again once when it lost its server; 1 when
# it does not hold the port.
hold_port() {
  printf x >>"$iw/runs"
  start_holder "$iw" command "${holder[@]}" && return 0
  holder_lost_server "$iw" || return 1
  client_what "${holder[@]}" >>"$iw/lost"
  echo "again $image: $(client_what "${holder[@]}"): the holder's Wine client lost its server" >&"$lost_note_fd"
  printf x >>"$iw/runs"
  start_holder "$iw" command "${holder[@]}"
}

# --- The host's log ------------------------------------------------------------
# Lines of the log after the mark that tell of a broken image or rule.
log_mark=0
mark_log() { log_mark="$(wc -l <"$log")"; }
bad_log_lines() {
  tail -n +"$((log_mark + 1))" "$log" |
    grep -E 'Unhandled|page fault|RtlAssert|gvfltmgr: violation|gvfltmgr: verifier: fault|err:seh|err:ntoskrnl|err:module' || true
}

# --- The driver as a service --------------------------------------------------
device_up() { wkctl state >/dev/null 2>&1; }
wait_device() { # up|down
  local tries=0
  while :; do
    if device_up; then [ "$1" = up ] && return 0; else [ "$1" = down ] && return 0; fi
    tries=$((tries + 1))
    [ "$tries" -gt 100 ] && return 1
    sleep 0.05
  done
}
driver_start() { wine sc start Gorvane >/dev/null 2>&1 || true; wait_device up; }
# Stops the driver; its unload line must say it left nothing.
driver_stop() {
  local before
  before="$(grep -c 'gvfltmgr: unload:' "$log" || true)"
  wine sc stop Gorvane >/dev/null 2>&1 || true
  local tries=0
  until [ "$(grep -c 'gvfltmgr: unload:' "$log" || true)" -gt "$before" ]; do
    tries=$((tries + 1)); [ "$tries" -gt 100 ] && { echo "no unload line"; return 1; }
    sleep 0.05
  done
  grep 'gvfltmgr: unload:' "$log" | tail -1 | grep -q ': 0 pool blocks (0 bytes), 0 ports, 0 connections, 0 names, 0 violations$' ||
    { grep 'gvfltmgr: unload:' "$log" | tail -1 | sed 's/.*gvfltmgr/gvfltmgr/'; return 1; }
}

# --- Native templates, the same as scripts/wine-test.sh's ---------------------
# shellcheck source=tests/wine/templates.sh
source tests/wine/templates.sh
# The Parameters key as the machine holds it, as a .reg file for Wine's reg:
# the key emptied, then each value.
reg_file() {
  local out="$1"
  {
    printf 'REGEDIT4\r\n\r\n[-%s]\r\n\r\n[%s]\r\n' "$params_key" "$params_key"
    machine reg query 'SYSTEM\CurrentControlSet\Services\Gorvane\Parameters' 2>/dev/null |
      awk '$2 == "REG_DWORD" { printf "\"%s\"=dword:%08x\r\n", $1, $3 }
           $2 == "REG_BINARY" { printf "\"%s\"=hex:", $1; for (i = 1; i <= length($3); i += 2) printf "%s%s", (i > 1 ? "," : ""), substr($3, i, 2); printf "\r\n" }'
  } >"$out"
}
templates="$work/templates"
mkdir "$templates"
for t in empty:fill_nothing entries:fill_entries many:fill_many big:fill_big; do
  new_state "$state"
  machine start >/dev/null
  "${t#*:}"
  reg_file "$templates/${t%%:*}.reg"
  machine stop >/dev/null
  mv "$state" "$templates/${t%%:*}"
done

# --- Outputs in the platform's terms, and the stored value -------------------------
to_platform() { iconv -f UTF-8 -t CP1252 <"$1" | sed 's/$/\r/'; }
stored_native() {
  machine reg query 'SYSTEM\CurrentControlSet\Services\Gorvane\Parameters' Velformation 2>/dev/null | sed 's/ *$//' ||
    echo "no Velformation"
}
stored_wine() {
  { wine reg query "$params_key" /v Velformation 2>/dev/null || true; } | tr -d '\r' |
    awk '$1 == "Velformation" { print $1, $2, tolower($3); found = 1 } END { if (!found) print "no Velformation" }' |
    sed 's/ *$//'
}

wait_for_line() { # FILE LINE PID
  local tries=0
  until grep -q "^$2" "$1" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$3" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
}

# --- Native side of a case: stdout, exit status, stored value, listing ------------
run_native() { # TEMPLATE ACTION OUT ARGS...
  local template="$1" action="$2" out="$3" status=0
  shift 3
  cp -a "$templates/$template" "$state"
  [ "$action" = nomachine ] || machine start >/dev/null
  [ "$action" = nodriver ] && machine driver stop >/dev/null
  if [ "$action" = held ]; then
    # Another client holds the port: a connect packet on the port's socket,
    # the connection kept until the run ends.
    rm -f "$work/nhold.in" "$work/nhold.out"
    mkfifo "$work/nhold.in"
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1]); s.send(bytes(4))
print("held" if s.recv(8) == bytes(4) else "refused", flush=True)
sys.stdin.read()' "$state/ports/Gorvane" <"$work/nhold.in" >"$work/nhold.out" 2>&1 &
    holder_pid=$!
    exec {hold_fd}>"$work/nhold.in"
    wait_for_line "$work/nhold.out" held "$holder_pid" || { cat "$work/nhold.out" >&2; echo "$me: the port could not be held natively" >&2; exit 1; }
  fi
  "$native_bin/Velfo" "$@" </dev/null >"$out.native" 2>/dev/null || status=$?
  echo "$status" >"$out.native.exit"
  release_holder
  {
    if [ "$action" = nomachine ]; then echo "no Velformation"; else stored_native; fi
    if [ "$action" != nomachine ] && [ "$action" != nodriver ]; then "$native_bin/Velfo" /q 2>&1 || true; fi
  } >"$out.native.after"
  [ "$action" = nomachine ] || machine stop >/dev/null
  rm -rf "$state" "$work/nhold.in"
}

# --- The real image's side of a case ------------------------------------------------
# The driver is stopped between cases; each case starts it on its
# template's Parameters, as a fresh machine does.
run_wine() { # TEMPLATE ACTION OUT ARGS...
  local template="$1" action="$2" out="$3" status=0
  shift 3
  wine reg import "$(winpath "$templates/$template.reg")" >/dev/null 2>&1 ||
    { echo "the template's Parameters could not be imported" >"$out.problem"; return 0; }
  case "$action" in
    nomachine|nodriver) ;;
    *) driver_start || { echo "the driver did not start" >"$out.problem"; return 0; } ;;
  esac
  if [ "$action" = held ]; then
    hold_port || { cat "$iw/hold.out" "$iw/hold.err" >"$out.problem"; release_holder; return 0; }
  fi
  velfo_exe "$@" </dev/null >"$out.wine" 2>"$out.wine.err" || status=$?
  echo "$status" >"$out.wine.exit"
  release_holder
  if [ "$action" != nomachine ] && [ "$action" != nodriver ] && ! device_up; then
    touch "$out.died"
    return 0
  fi
  {
    stored_wine
    if [ "$action" != nomachine ] && [ "$action" != nodriver ]; then velfo_exe /q 2>&1 || true; fi
  } >"$out.wine.after"
  if [ "$action" != nomachine ] && [ "$action" != nodriver ]; then
    driver_stop >"$out.stop" 2>&1 || { echo "the unload: $(cat "$out.stop")" >"$out.problem"; return 0; }
  fi
}

passed=0
failed=0
skipped=0
notrun=0
host_dead=0
fail_case() { # NAME PROBLEMS...
  local name="$1"
  shift
  echo "FAIL  $image: $name: $*"
  failed=$((failed + 1))
}
# The verdict of one check from the caller's problems array, the host's
# log since the mark added to it: "ok" with DETAIL, or a failure.  Returns 1
# on a failure.
verdict() { # NAME [DETAIL]
  local bad
  bad="$(bad_log_lines | grep -vE "${log_expected:-^$}" || true)"
  [ -n "$bad" ] && problems+=("the host's log: $(head -n 3 <<<"$bad" | tr '\n' ' ')")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok    $image: $1${2:+ ($2)}"
    passed=$((passed + 1))
    return 0
  fi
  fail_case "$1" "${problems[@]}"
  return 1
}

# Called where the driver must be running: when its device is gone, so is
# the host, and every case after it is not run.
check_host() { # NAME
  if [ "$host_dead" = 0 ] && ! device_up; then
    host_dead=1
    echo "FAIL  $image: $1: the host died (the driver's winedevice.exe is gone); its log:"
    tail -n +"$((log_mark + 1))" "$log" | grep -vE '^[0-9a-f]{4}:fixme:' | head -n 30 | sed 's/^/  /'
    # Wine's debugger writes its report once it has walked the stack: the
    # frames, with routine, file and line from the PDB (the arguments left
    # out here).
    local tries=0
    until grep -q '^Modules:' "$iw/crash.txt" 2>/dev/null; do
      tries=$((tries + 1)); [ "$tries" -gt 200 ] && { echo "  (no report from Wine's debugger within 20 s)"; break; }
      sleep 0.1
    done
    echo "  --- crash report (Wine's debugger, symbols from gorvane.pdb):"
    tr -d '\r' <"$iw/crash.txt" 2>/dev/null |
      awk '/^Unhandled exception:/ { print } /^Backtrace:/ { bt = 1; print; next }
           bt && /^(=>| +)[0-9]+ 0x/ { if (++n <= 8) print; next } bt { if (NF) print; exit }' |
      sed -E 's/^/  /; s/(\+0x[0-9a-f]+)\(.*\) \[/\1(...) [/'
    failed=$((failed + 1))
  fi
}

# The native side of every case first, once for both images.
native_case_() {
  local name="$1" template="$2" action="$3"
  shift 3
  [ -n "$pattern" ] && [[ "$name" != *"$pattern"* ]] && return 0
  case "$action" in stranger|writable|symlink) return 0 ;; esac
  local nat
  nat="$work/cases/$(printf '%s' "$name" | md5sum | cut -c1-12)"
  run_native "$template" "$action" "$nat" "$@"
  to_platform "$nat.native" >"$nat.native.expected"
  { head -n 1 "$nat.native.after"; tail -n +2 "$nat.native.after" | iconv -f UTF-8 -t CP1252 | sed 's/$/\r/'; } >"$nat.native.after.expected"
}

wine_case_() {
  local name="$1" template="$2" action="$3"
  shift 3
  [ -n "$pattern" ] && [[ "$name" != *"$pattern"* ]] && return 0
  if [ "$host_dead" = 1 ]; then
    echo "not run  $image: $name"; notrun=$((notrun + 1)); return 0
  fi
  case "$action" in
    stranger|writable|symlink)
      # The state directory's owner and rights are the stand-in machine's
      # door; a port of the kernel has none (docs/wine.md).
      echo "skip  $image: $name (the stand-in machine's state directory checks)"
      skipped=$((skipped + 1)); return 0 ;;
  esac
  local key out nat
  key="$(printf '%s' "$name" | md5sum | cut -c1-12)"
  nat="$work/cases/$key"
  out="$iw/cases/$key"
  rm -f "$out.wine"* "$out.problem" "$out.stop" "$out.died"
  mark_log
  run_wine "$template" "$action" "$out" "$@"

  local problems=()
  [ -f "$out.problem" ] && problems+=("$(cat "$out.problem")")
  [ "$(cat "$nat.native.exit")" = 0 ] || problems+=("native exit status $(cat "$nat.native.exit")")
  [ -f "$out.wine.exit" ] && { [ "$(cat "$out.wine.exit")" = 0 ] || problems+=("Velfo.exe exit status $(cat "$out.wine.exit")"); }
  [ -f "$out.wine" ] && ! cmp -s "$nat.native.expected" "$out.wine" && problems+=("standard output differs")
  [ -f "$out.wine.after" ] && ! cmp -s <(head -n 1 "$nat.native.after.expected") <(head -n 1 "$out.wine.after") &&
    problems+=("stored value differs")
  [ -f "$out.wine.after" ] && ! cmp -s <(tail -n +2 "$nat.native.after.expected") <(tail -n +2 "$out.wine.after") &&
    problems+=("the listing after differs")
  local bad
  bad="$(bad_log_lines)"
  [ -n "$bad" ] && problems+=("the host's log: $(head -n 3 <<<"$bad" | tr '\n' ' ')")
  [ -f "$out.died" ] && { check_host "$name"; return 0; }
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok    $image: $name"
    passed=$((passed + 1))
    return 0
  fi
  fail_case "$name" "${problems[*]}"
  if [ -f "$out.wine" ] && ! cmp -s "$nat.native.expected" "$out.wine"; then
    echo "  --- native as Velfo.exe should write it, then Velfo.exe:"
    head -c 600 "$nat.native.expected" | od -c | head -n 8 | sed 's/^/  /'
    head -c 600 "$out.wine" | od -c | head -n 8 | sed 's/^/  /'
  fi
  if [ -f "$out.wine.after" ] && ! cmp -s "$nat.native.after.expected" "$out.wine.after"; then
    echo "  --- state after (native, then Velfo.exe)"
    diff "$nat.native.after.expected" "$out.wine.after" | cut -c1-200 | head -n 10 | sed 's/^/  /' || true
  fi
  [ -s "$out.wine.err" ] && { grep -vE '^[0-9a-f]{4}:(fixme|warn):' "$out.wine.err" | head -n 5 | sed 's/^/  /'; } || true
  # A case that left the driver running is stopped here, so the next one
  # starts afresh.
  device_up && driver_stop >/dev/null 2>&1 || true
}

# --- Creates through the test Filter Manager (tests/winekernel/creates.tsv) -----
creates() {
  local lineno=0 problems=() kind a b c d e f g h got
  [ -n "$pattern" ] && [[ "creates" != *"$pattern"* ]] && return 0
  [ "$host_dead" = 1 ] && { echo "not run  $image: creates"; notrun=$((notrun + 1)); return 0; }
  mark_log
  wine reg import "$(winpath "$templates/empty.reg")" >/dev/null 2>&1
  while IFS=$'\t' read -r kind a b c d e f g h; do
    lineno=$((lineno + 1))
    case "$kind" in
      ''|'#'*) ;;
      mode) wine reg add "$params_key" /v FilterMode /t REG_DWORD /d "$a" /f >/dev/null 2>&1 ;;
      start) driver_start || problems+=("line $lineno: the driver did not start") ;;
      stop) driver_stop >"$iw/creates.stop" 2>&1 || problems+=("line $lineno: the unload: $(cat "$iw/creates.stop")") ;;
      entry) velfo_exe /s "$a" "$b" "$c" >/dev/null 2>&1 || problems+=("line $lineno: the entry was not set") ;;
      network) velfo_exe /c "$a" >/dev/null 2>&1 || problems+=("line $lineno: /c $a failed") ;;
      create)
        local args=("$a" "$b" "$d")
        [ "$c" = fails ] && args+=(name-fails)
        got="$(wkctl create "${args[@]}" 2>&1 | tr -d '\r' | awk '{ print $1, $3, $4, $5 }')" || true
        [ "$got" = "$e $f $g $h" ] || problems+=("line $lineno: create $a $b $c $d gave '$got', not '$e $f $g $h'")
        device_up || { check_host creates; return 0; }
        ;;
      *) problems+=("line $lineno: unknown step $kind") ;;
    esac
  done <tests/winekernel/creates.tsv
  device_up && { driver_stop >/dev/null 2>&1 || problems+=("the last unload left something"); }
  local bad
  verdict creates "$(grep -c '^create' tests/winekernel/creates.tsv) of tests/winekernel/creates.tsv" || true
}

# --- Hostile buffers: each ends in a clean refusal or the result as first
# captured, with the host alive and nothing left at unload ---------------------
hostile_() { # NAME TEMPLATE EXPECTED(regex of "0xSTATUS RETURNED") wkctl send ARGS...
  local name="hostile: $1" template="$2" expected="$3" got problems=()
  shift 3
  [ -n "$pattern" ] && [[ "$name" != *"$pattern"* ]] && return 0
  [ "$host_dead" = 1 ] && { echo "not run  $image: $name"; notrun=$((notrun + 1)); return 0; }
  mark_log
  wine reg import "$(winpath "$templates/$template.reg")" >/dev/null 2>&1
  driver_start || problems+=("the driver did not start")
  got="$(wkctl send "$@" 2>&1 | tr -d '\r')" || true
  check_host "$name"
  [ "$host_dead" = 1 ] && return 0
  [[ "$got" =~ ^($expected)$ ]] || problems+=("wkctl send $* gave '$got', not '$expected'")
  if [ "$1" = rewrite ]; then
    # The rewriting thread must have run while the driver did.
    local rounds
    rounds="$(tail -n +"$((log_mark + 1))" "$log" | sed -n 's/.*the request was rewritten \([0-9]*\) times.*/\1/p' | tail -1)"
    [ -n "$rounds" ] && [ "$rounds" -gt 0 ] || problems+=("the request was not rewritten while the driver ran")
    got="$got, rewritten ${rounds:-0} times"
  fi
  # The table is whole afterwards: the listing works and the unload finds
  # every block.
  velfo_exe /q >"$iw/hostile.q" 2>&1 || problems+=("the listing after failed")
  grep -q 'Completed filter query' "$iw/hostile.q" || problems+=("the listing after did not complete")
  driver_stop >"$iw/hostile.stop" 2>&1 || problems+=("the unload: $(cat "$iw/hostile.stop")")
  local bad
  verdict "$name" "$got" || { device_up && driver_stop >/dev/null 2>&1; } || true
}
hostile() {
  local invalid_user_buffer='0xC00000E8 0'
  hostile_ "unreadable input"        entries "$invalid_user_buffer" unreadable set '\srv\hostile' '\??\C:\h'
  hostile_ "unreadable query"        entries "$invalid_user_buffer" unreadable query 4096
  hostile_ "reply faults half-way"   many    "$invalid_user_buffer" half-output query 8192
  hostile_ "set at a no-access page" empty   '0x00000000 0' tight set '\srv\hostile' '\??\C:\h'
  hostile_ "query at a no-access page" entries '0x00000000 [1-9][0-9]*' tight query 4096
  hostile_ "network state at a no-access page" entries '0x00000000 0' tight netstate 0
  hostile_ "set rewritten while it runs" empty '0x00000000 0|0xC000000D 0|0xC00000E8 0' rewrite set '\srv\hostile' '\??\C:\h'
  hostile_ "query rewritten while it runs" entries '0x[0-9A-F]{8} [0-9]+' rewrite query 4096
}

# --- The verifier (--verifier) ---------------------------------------------------
# The test Filter Manager's verifier reads its settings when the image loads:
# HKLM\Software\GorvaneTest\Verifier, Enabled, Sweep and Failed (the call
# points failed so far, which it adds to).
verifier_key='HKEY_LOCAL_MACHINE\Software\GorvaneTest\Verifier'
verifier_settings() { # NAME VALUE...
  while [ $# -ge 2 ]; do
    wine reg add "$verifier_key" /v "$1" /t REG_DWORD /d "$2" /f >/dev/null 2>&1
    shift 2
  done
}

# The routine of an address of the image (gorvane.sys+0xRVA) by its map, or
# its line where a PDB is beside the image.
name_addresses() {
  local dir="build/target/guarded-$image"
  # The program is an argument: standard input is the lines to name.
  python3 -c "$(cat <<'PY'
import os, re, subprocess, sys
mapfile, pdb, sysfile = sys.argv[1:4]
publics = []
base = 0x10000
try:
    for line in open(mapfile, errors="replace"):
        m = re.match(r"\s*0001:[0-9a-fA-F]+\s+(\S+)\s+([0-9a-fA-F]{8,16})\s", line)
        if m:
            publics.append((int(m.group(2), 16) - base, m.group(1).lstrip("_?").split("@")[0]))
        m = re.search(r"Preferred load address is ([0-9a-fA-F]+)", line)
        if m:
            base = int(m.group(1), 16)
except OSError:
    pass
publics.sort()
def name(rva):
    if os.path.exists(pdb):
        try:
            out = subprocess.run(["llvm-symbolizer", "--obj=" + sysfile, "--relative-address", hex(rva)],
                                 capture_output=True, text=True, timeout=10).stdout.split("\n")
            if len(out) > 1 and out[0] and out[0] != "??":
                return "%s, %s" % (out[0], out[1])
        except (OSError, subprocess.SubprocessError):
            pass
    best = None
    for start, sym in publics:
        if start <= rva:
            best = (start, sym)
    return "%s+0x%x" % (best[1], rva - best[0]) if best else "gorvane.sys+0x%x" % rva
for line in sys.stdin:
    print(re.sub(r"gorvane\.sys\+0x([0-9a-fA-F]+)", lambda m: "%s (%s)" % (m.group(0), name(int(m.group(1), 16))),
                 line.rstrip("\n")))
PY
)" "$dir/Gorvane.map" "$dir/Gorvane.pdb" "$dir/Gorvane.sys"
}

# The low-resources sweep: a sequence of requests, from the entries
# template, run once without failures for its reference, then again and
# again with each call point failing the first time it is reached, until a
# pass reaches no new one.  A request that failed must leave the listing and
# the stored value as they were and is repeated; one that succeeded must
# leave them as the reference did; the driver's start is repeated until it
# starts with the template's table; each unload must leave nothing.
# Two sequences: the first from the entries template (its start loads
# them), the second from an empty table, whose last removal deletes the
# stored value.
sweep_entries=(
  "velfo|/s|\srv\new|\??\C:\cache\new|3"
  "velfo|/s|\srv\docs|\??\C:\cache\docs|1"
  "create|net|0x00000000|\srv\new\a.txt"
  "velfo|/s|\srv\home|\??\C:\cache\home|5"
  "velfo|/r|\srv\new"
  "velfo|/c|0"
  "velfo|/q"
)
sweep_empty=(
  "velfo|/s|\srv\new|\??\C:\cache\new|3"
  "velfo|/r|\srv\new"
)
sweep_state() { # OUT: the listing (repeated until the query does not fail) and the stored value
  local tries=0
  while :; do
    velfo_exe /q >"$1.q" 2>/dev/null || true
    grep -q '^Failed' "$1.q" || break
    tries=$((tries + 1)); [ "$tries" -gt 12 ] && break
  done
  { cat "$1.q"; stored_wine; } >"$1"
}
sweep_run_step() { # STEP OUT
  local fields
  IFS='|' read -r -a fields <<<"$1"
  case "${fields[0]}" in
    velfo) velfo_exe "${fields[@]:1}" </dev/null >"$2" 2>/dev/null || echo "exit $?" >>"$2" ;;
    create) wkctl create "${fields[@]:1}" 2>&1 | tr -d '\r' >"$2" || true ;;
  esac
}
# Whether the step's output says it failed: Velfo.exe's "Failed" lines, or
# a create let through with its name unchanged (a redirection that could not
# be made leaves the open to the path it named).
sweep_failed() { # STEP OUT
  case "$1" in
    create*) [ "$(awk '{ print $NF }' "$2")" = "${1##*|}" ] ;;
    *) grep -qE '^Failed|^exit ' "$2" ;;
  esac
}
sweep_says() { grep -m1 -E '^Failed|^exit|^0x' "$1" | tr -d '\r' || true; }
sweep_diff() { diff "$1" "$2" | grep '^[<>]' | head -n 4 | tr -d '\r' | tr '\n' ' ' || true; }
sweep_start() { # the driver started with the template's table, or 1
  local tries=0
  while [ "$tries" -lt 40 ]; do
    tries=$((tries + 1))
    if wine_client timeout -k 5 60 wine sc start Gorvane >/dev/null 2>&1 && wait_device up; then
      sweep_state "$sw/start"
      cmp -s "$sw/start" "$sw/ref.start" && return 0
      grep -q '^Completed' "$sw/start" && [ "$(tail -1 "$sw/start")" != "$(tail -1 "$sw/ref.start")" ] &&
        sweep_problems+=("a start that failed part-way changed the stored value")
      driver_stop >"$sw/stop" 2>&1 || sweep_problems+=("the unload after a start: $(cat "$sw/stop")")
    fi
  done
  return 1
}
verifier_sweep() { # TEMPLATE STEPS...
  local template="$1" name="low resources from the $1 template"
  shift
  local sweep_steps=("$@")
  [ -n "$pattern" ] && [[ "$name" != *"$pattern"* ]] && return 0
  [ "$host_dead" = 1 ] && { echo "not run  $image: $name"; notrun=$((notrun + 1)); return 0; }
  sw="$iw/sweep"
  mkdir -p "$sw"
  mark_log
  local problems=() sweep_problems=() round step attempt failed_before failed_now k
  # The reference: the same sequence with nothing failing.
  verifier_settings Sweep 0
  wine reg delete "$verifier_key" /v Failed /f >/dev/null 2>&1 || true
  wine reg import "$(winpath "$templates/$template.reg")" >/dev/null 2>&1
  driver_start || problems+=("the driver did not start")
  sweep_state "$sw/ref.start"
  k=0
  for step in "${sweep_steps[@]}"; do
    sweep_run_step "$step" "$sw/ref.out.$k"
    sweep_failed "$step" "$sw/ref.out.$k" && problems+=("the reference's step ${step//|/ } failed: $(head -c 200 "$sw/ref.out.$k")")
    sweep_state "$sw/ref.state.$k"
    k=$((k + 1))
  done
  driver_stop >"$sw/stop" 2>&1 || problems+=("the reference's unload: $(cat "$sw/stop")")
  # Then the passes, each call point failing once.
  verifier_settings Sweep 1
  for round in 1 2 3 4 5 6 7 8; do
    failed_before="$(grep -c 'gvfltmgr: verifier: failing' "$log" || true)"
    wine reg import "$(winpath "$templates/$template.reg")" >/dev/null 2>&1
    if ! sweep_start; then
      problems+=("pass $round: the driver did not start with its table in 40 tries"); break
    fi
    cp "$sw/start" "$sw/before"
    k=0
    for step in "${sweep_steps[@]}"; do
      for ((attempt = 1; attempt <= 40; attempt++)); do
        sweep_run_step "$step" "$sw/out"
        device_up || { check_host "$name"; return 0; }
        sweep_state "$sw/after"
        if sweep_failed "$step" "$sw/out" && ! cmp -s "$sw/out" "$sw/ref.out.$k"; then
          cmp -s "$sw/after" "$sw/before" ||
            sweep_problems+=("pass $round: ${step//|/ } failed ($(sweep_says "$sw/out")) and changed the listing or the stored value: $(sweep_diff "$sw/before" "$sw/after")")
          cp "$sw/after" "$sw/before"
          continue
        fi
        cmp -s "$sw/out" "$sw/ref.out.$k" ||
          sweep_problems+=("pass $round: ${step//|/ } printed '$(head -n 1 "$sw/out" | tr -d '\r')', not as the reference")
        cmp -s "$sw/after" "$sw/ref.state.$k" ||
          sweep_problems+=("pass $round: after ${step//|/ } the listing or the stored value differ from the reference's")
        break
      done
      cp "$sw/ref.state.$k" "$sw/before"
      k=$((k + 1))
    done
    driver_stop >"$sw/stop" 2>&1 || sweep_problems+=("pass $round: the unload: $(cat "$sw/stop")")
    failed_now="$(grep -c 'gvfltmgr: verifier: failing' "$log" || true)"
    [ "$failed_now" -eq "$failed_before" ] && break
  done
  verifier_settings Sweep 0
  problems+=("${sweep_problems[@]:0:5}")
  [ "${#sweep_problems[@]}" -gt 5 ] && problems+=("and $(( ${#sweep_problems[@]} - 5 )) more")
  [ -z "${problems[*]}" ] && problems=()
  local points
  # A DriverEntry that failed at a failure point is told of by the loader.
  log_expected='err:ntoskrnl:ZwLoadDriver failed to create driver'
  points="$(tail -n +"$((log_mark + 1))" "$log" | grep -c 'gvfltmgr: verifier: failing' || true)"
  verdict "$name: each call point of ${#sweep_steps[@]} requests, the start and the unload failing once" \
    "$points failure points in $round passes" || true
  log_expected=""
}

# The run's figures, from every load's line, and each fault named.
verifier_summary() {
  local blocks points checks faults
  read -r blocks points checks faults < <(
    sed -n 's/.*gvfltmgr: verifier: load: \([0-9]*\) blocks under special pool, \([0-9]*\) failure points, \([0-9]*\) IRQL checks, \([0-9]*\) faults.*/\1 \2 \3 \4/p' "$log" |
      awk '{ b += $1; p += $2; c += $3 } END { print b + 0, p + 0, c + 0 }')
  faults="$(grep -c 'gvfltmgr: verifier: fault' "$log" || true)"
  grep 'gvfltmgr: verifier: fault' "$log" | sed 's/.*gvfltmgr: verifier: fault: /verifier: fault: /' | head -n 20 | name_addresses || true
  echo "verifier: $blocks blocks under special pool, $points failure points, $checks IRQL checks, $faults faults"
  if [ "$faults" -ne 0 ]; then
    echo "FAIL  $image: the verifier found $faults faults"; failed=$((failed + 1))
  fi
  if [ "$blocks" -eq 0 ] || [ "$checks" -eq 0 ]; then
    echo "FAIL  $image: the verifier saw no block or no IRQL check"; failed=$((failed + 1))
  fi
}

# --- Each image -------------------------------------------------------------------
run_image() { # IMAGE
  image="$1"
  iw="$work/$image"
  mkdir -p "$iw/cases"
  : >"$iw/runs"
  : >"$iw/lost"
  : >"$iw/lost-again"
  exec {lost_note_fd}>&1
  export WINEPREFIX="$work/prefix-$image"
  log="$iw/host.log"
  mkdir -m 0700 "$WINEPREFIX"
  wineserver -p
  if ! wineboot -i >"$log" 2>&1 || [ ! -d "$WINEPREFIX/drive_c/windows/system32/drivers" ]; then
    cat "$log"; echo "$me: the Wine prefix did not boot"; exit 2
  fi
  cp "$work/fltmgr.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/fltmgr.sys"
  [ "$verifier" = 1 ] && verifier_settings Enabled 1 Sweep 0
  #
  # Installed as an administrator does it: the INF from a folder holding
  # the image, then the service started, stopped and started again.
  #
  inst="$work/install-$image"
  mkdir "$inst"
  cp driver/gorvane.inf "$inst/gorvane.inf"
  cp "$(image_file "$image")" "$inst/gorvane.sys"
  cp "$(dirname "$(image_file "$image")")/gorvane.pdb" "$inst/gorvane.pdb"
  mark_log
  if ! wine rundll32 setupapi.dll,InstallHinfSection DefaultInstall 132 "$(winpath "$inst/gorvane.inf")" >/dev/null 2>&1 ||
     ! cmp -s "$inst/gorvane.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/gorvane.sys" ||
     ! wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\Gorvane' /v ImagePath >/dev/null 2>&1; then
    fail_case "install through gorvane.inf" "the INF did not install the service and its image"
    echo "$passed $failed $skipped $notrun" >"$iw/counts"
    return 0
  fi
  #
  # Then the machine restarts: the INF's Start 1 has services.exe load the
  # driver as it starts (a second services.exe of the first boot would
  # answer sc at random, so the first boot's processes all end first).
  #
  # The PDB beside the installed image, where Wine's debugger finds it; the
  # debugger's report of a crash goes to crash.txt (a service has no
  # standard handles of its own to write it to).
  cp "$inst/gorvane.pdb" "$WINEPREFIX/drive_c/windows/system32/drivers/gorvane.pdb"
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /f \
    /d "C:\\windows\\system32\\cmd.exe /c C:\\windows\\system32\\winedbg.exe --auto %ld %ld >>$(winpath "$iw/crash.txt") 2>&1" >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p
  wineboot >>"$log" 2>&1 || { echo "$me: the Wine prefix did not restart"; exit 2; }
  problems=()
  wait_device up || problems+=("services.exe did not load it at boot")
  driver_stop >"$iw/stop1" 2>&1 || problems+=("sc stop: $(cat "$iw/stop1")")
  driver_start || problems+=("sc start did not load it")
  driver_stop >"$iw/stop2" 2>&1 || problems+=("the second sc stop: $(cat "$iw/stop2")")
  verdict "installed through gorvane.inf; loaded at boot; sc stop, sc start, sc stop" || true

  # The test fltlib.dll's handles, in one process: the port is refused
  # while one is held and free right after its CloseHandle, and a handle
  # that its connect did not make is no port.
  if [ -z "$pattern" ] || [[ "port free right after CloseHandle" == *"$pattern"* ]]; then
    mark_log
    problems=()
    driver_start || problems+=("the driver did not start")
    got="$(wkctl close 2>&1 | tr -d '\r' | tr '\n' ' ')"
    [ "$got" = "while held 0x800704D6 after the close 0x00000000 a handle of its own 0x80070006 " ] ||
      problems+=("wkctl close: $got")
    driver_stop >"$iw/close.stop" 2>&1 || problems+=("the unload: $(cat "$iw/close.stop")")
    verdict "port free right after CloseHandle" || true
  fi

  case_() { wine_case_ "$@"; }
  # shellcheck source=tests/wine/cases.sh
  source tests/wine/cases.sh
  creates
  hostile
  [ "$verifier" = 1 ] && verifier_sweep entries "${sweep_entries[@]}"
  [ "$verifier" = 1 ] && verifier_sweep empty "${sweep_empty[@]}"
  [ "$verifier" = 1 ] && verifier_summary
  if [ -s "$iw/lost-again" ]; then
    fail_case "runs again" "$(wc -l <"$iw/lost-again") Wine runs lost their server when run again: $(head -n 3 "$iw/lost-again" | tr '\n' ' ')"
  fi
  echo "$passed $failed $skipped $notrun" >"$iw/counts"
}

mkdir "$work/cases"
case_() { native_case_ "$@"; }
# shellcheck source=tests/wine/cases.sh
source tests/wine/cases.sh

#
# The images side by side, each in its own prefix with its own server; each
# one's lines are shown once it has finished.
#
declare -A image_pid
wine_runs=0
server_lost=0
for image in $images; do
  run_image "$image" >"$work/$image.out" 2>&1 &
  image_pid[$image]=$!
done
for image in $images; do
  status=0
  wait "${image_pid[$image]}" || status=$?
  cat "$work/$image.out"
  [ "$status" = 2 ] && { echo "$me: the $image run could not start its Wine prefix" >&2; exit 2; }
  if [ "$status" != 0 ] || [ ! -f "$work/$image/counts" ]; then
    echo "FAIL  $image: the run ended early (exit $status)"; failed=$((failed + 1)); continue
  fi
  read -r p f s n <"$work/$image/counts"
  passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + s)); notrun=$((notrun + n))
  wine_runs=$((wine_runs + $(wc -c <"$work/$image/runs")))
  server_lost=$((server_lost + $(grep -c . "$work/$image/lost" || true)))
done

allowed="$(server_losses_allowed "$wine_runs")"
echo "$me: $passed passed, $failed failed, $skipped skipped, $notrun not run, $server_lost Wine runs lost their server and ran again (at most $allowed allowed), $((SECONDS - started)) s"
if [ "$server_lost" -gt "$allowed" ]; then
  echo "$me: more Wine runs lost their server than a loaded machine makes them lose: $server_lost of $wine_runs"
  exit 1
fi
[ "$failed" -eq 0 ] && [ "$notrun" -eq 0 ] && [ "$passed" -gt 0 ]
