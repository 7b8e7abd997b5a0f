# shellcheck shell=bash
# Hooks for scripts/wine-soak.sh --hooks: the same administrator's sequence,
# with the shipped Velfo.exe against the real guarded Gorvane.sys (the DBG
# image, or the release one with WINEKERNEL_IMAGE=release) in Wine's
# kernel-driver host, winedevice.exe, on the test Filter Manager, reached
# through the test's PE fltlib.dll.  Sourced by wine-soak.sh after its
# defaults; needs the pieces that scripts/winekernel-test.sh builds into
# build/winekernel and the image of scripts/target.sh.
#
#   soak_setup       the driver installed through driver/gorvane.inf, then
#                    the Wine machine restarted: the INF's Start 1 has
#                    services.exe load it at boot
#   soak_client      Velfo.exe beside the test fltlib.dll
#   soak_hold        wkctl.exe hold
#   soak_driver      sc stop Gorvane (its unload must leave nothing) and
#                    sc start Gorvane
#   soak_machine     stop: the driver's service stopped, so that no port is
#                    there (a client of the kernel host always has a Wine
#                    machine under it: starting one boots it); start: the
#                    Wine machine restarted (wineserver -k, wineserver -p,
#                    wineboot), which loads the driver at boot
#
# The host's log (winedevice.exe's standard error, DbgPrint and RtlAssert in
# it) is judged at every stop of the driver: an unhandled exception, a page
# fault, an assertion, a rule the Filter Manager saw broken, or an unload
# that left a pool block, port, connection or name ends the soak.

# root, WORK, WINEPREFIX and fail_setup are wine-soak.sh's.
# shellcheck disable=SC2154
kernel_image="${WINEKERNEL_IMAGE:-dbg}"
case "$kernel_image" in dbg|release) ;; *) fail_setup "WINEKERNEL_IMAGE: dbg or release, not $kernel_image" ;; esac
kernel_pieces="$root/build/winekernel"
kernel_sys="$root/build/target/guarded-$kernel_image/Gorvane.sys"
for f in "$kernel_pieces/fltmgr.sys" "$kernel_pieces/fltlib.dll" "$kernel_pieces/wkctl.exe" "$kernel_sys"; do
  [ -f "$f" ] || fail_setup "$f is missing (scripts/target.sh, then scripts/winekernel-test.sh)"
done
# Our Filter Manager in place of Wine's, our fltlib.dll beside the programs.
export WINEDLLOVERRIDES="mscoree,mshtml=;fltmgr.sys=n;fltlib=n"
# The clients keep WINEDEBUG=-all; the host gets DbgPrint and RtlAssert.
kernel_debug="warn+debugstr,fixme-all,fixme+ntdll,err-winediag,err-systray,err-ole,err-explorer"
KAPP="$WORK/kernel-app"
HOST_LOG="$WORK/host.log"
host_mark=0

kernel_wkctl() { wine "$KAPP/wkctl.exe" "$@"; }
kernel_device_up() { kernel_wkctl state >/dev/null 2>&1; }
# kernel_wait_device up|down: 5 s at most.
kernel_wait_device() {
  local tries=0
  while :; do
    if kernel_device_up; then [ "$1" = up ] && return 0; else [ "$1" = down ] && return 0; fi
    tries=$((tries + 1))
    [ "$tries" -gt 100 ] && return 1
    sleep 0.05
  done
}
# kernel_check_log: no line since the last check tells of a broken image or
# rule; fails the soak otherwise.
kernel_check_log() {
  local bad
  bad="$(tail -n +"$((host_mark + 1))" "$HOST_LOG" |
    grep -E 'Unhandled|page fault|RtlAssert|gvfltmgr: violation|err:seh|err:ntoskrnl|err:module' | head -n 5)" || true
  host_mark="$(wc -l <"$HOST_LOG")"
  [ -z "$bad" ] || fail_setup "the host's log: $bad"
}
# The Wine machine restarted, its services.exe (and every winedevice.exe it
# starts) writing to the host's log.
kernel_boot() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  wineserver -p
  WINEDEBUG="$kernel_debug" wineboot >>"$HOST_LOG" 2>&1 || fail_setup "the Wine machine did not restart"
}
kernel_driver_stop() {
  local before tries=0
  before="$(grep -c 'gvfltmgr: unload:' "$HOST_LOG" || true)"
  wine sc stop Gorvane >/dev/null 2>&1 || true
  until [ "$(grep -c 'gvfltmgr: unload:' "$HOST_LOG" || true)" -gt "$before" ]; do
    tries=$((tries + 1))
    [ "$tries" -gt 200 ] && fail_setup "sc stop Gorvane: no unload within 10 s"
    sleep 0.05
  done
  grep 'gvfltmgr: unload:' "$HOST_LOG" | tail -n 1 |
    grep -q ': 0 pool blocks (0 bytes), 0 ports, 0 connections, 0 names, 0 violations$' ||
    fail_setup "the unload left something: $(grep 'gvfltmgr: unload:' "$HOST_LOG" | tail -n 1 | sed 's/.*gvfltmgr/gvfltmgr/')"
  kernel_check_log
}

soak_setup() {
  mkdir -m 0755 "$KAPP"
  cp "$root/build/win32/tool/Velfo.exe" "$kernel_pieces/fltlib.dll" "$kernel_pieces/wkctl.exe" "$KAPP/"
  cp "$kernel_pieces/fltmgr.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/fltmgr.sys"
  local inst="$WORK/install" inf
  mkdir "$inst"
  cp "$root/driver/gorvane.inf" "$inst/gorvane.inf"
  cp "$kernel_sys" "$inst/gorvane.sys"
  inf="Z:$inst/gorvane.inf"
  if ! wine rundll32 setupapi.dll,InstallHinfSection DefaultInstall 132 "${inf//\//\\}" >/dev/null 2>&1 ||
     ! cmp -s "$inst/gorvane.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/gorvane.sys"; then
    fail_setup "gorvane.inf did not install the service and its image"
  fi
  : >"$HOST_LOG"
  kernel_boot
  kernel_wait_device up || fail_setup "services.exe did not load the driver at boot"
}
soak_client() { wine "$KAPP/Velfo.exe" "$@"; }
soak_hold() { kernel_wkctl hold; }
soak_driver() {
  if [ "$1" = stop ]; then
    kernel_driver_stop
  else
    wine sc start Gorvane >/dev/null 2>&1 || true
    kernel_wait_device up || fail_setup "sc start Gorvane did not load the driver"
  fi
}
soak_machine() {
  if [ "$1" = stop ]; then
    kernel_driver_stop
  else
    kernel_boot
    kernel_wait_device up || fail_setup "services.exe did not load the driver at boot"
  fi
}
