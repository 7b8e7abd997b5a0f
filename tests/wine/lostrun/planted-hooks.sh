# shellcheck shell=bash
# Hooks for scripts/wine-soak.sh that plant runs looking like a lost Wine
# server, so that tests/wine/lostrun/planted.sh can show how the soak tells
# them apart: runs of Velfo.exe and of the holder as the soak makes them,
# except the calls named in PLANTED_RUNS (the client's) and PLANTED_HOLDS
# (the holder's), each "N:KIND", counted from 1 over every call the soak
# makes, runs again included.  KIND is
#   lost   nothing on standard output, WINE_LOST_LINE on standard error, exit
#          status 0: the signature of a lost server
#   exit1  the same with exit status 1
#   extra  the same with a second line on standard error
# Sourced by wine-soak.sh --hooks, after its defaults.

# planted_kind FILE LIST: counts one more call in FILE and prints the KIND
# that LIST plants at that call, if any.  The counts live in files: the
# holder runs in a subshell of its own.
planted_kind() {
  local count=0 item
  [ -f "$1" ] && count="$(cat "$1")"
  count=$((count + 1))
  echo "$count" >"$1"
  for item in $2; do
    if [ "${item%%:*}" = "$count" ]; then
      echo "${item#*:}"
      return 0
    fi
  done
}

# planted_run KIND: the run that KIND plants, or returns 2 when KIND plants
# none.
planted_run() {
  case "$1" in
    lost) echo "$WINE_LOST_LINE" >&2; return 0 ;;
    exit1) echo "$WINE_LOST_LINE" >&2; return 1 ;;
    extra) { echo "$WINE_LOST_LINE"; echo "wine: a second line"; } >&2; return 0 ;;
    *) return 2 ;;
  esac
}

soak_client() {
  local status=0
  planted_run "$(planted_kind "$WORK/planted.runs" "${PLANTED_RUNS:-}")" || status=$?
  [ "$status" = 2 ] || return "$status"
  wine "$APP/Velfo.exe" "$@"
}

soak_hold() {
  local status=0
  planted_run "$(planted_kind "$WORK/planted.holds" "${PLANTED_HOLDS:-}")" || status=$?
  [ "$status" = 2 ] || return "$status"
  wine "$APP/porttest.exe" hold
}
