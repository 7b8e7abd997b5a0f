# shellcheck shell=bash
# The starting states of the end-to-end cases (tests/wine/cases.sh), shared by
# scripts/wine-test.sh and scripts/winekernel-test.sh so that both compare
# from the same machines.  Needs $native_bin (native Velfo).
#
# new_state DIR: a state directory whose accounts give the machine's owner
# the SID that Wine reports for its own user (S-1-5-21-0-0-0-1000), so that
# per-user entries of "the user running Velfo" are the same entries for both
# builds.  The machine takes an accounts file it finds at first start as it
# stands.
#
# fill_nothing, fill_entries, fill_many, fill_big: the templates' entries,
# set with native Velfo on a running machine.
new_state() {
  local dir="$1" domain="S-1-5-21-0-0-0"
  mkdir -m 0700 "$dir"
  printf '%s\tuser\t%s\n' "$(id -un)" "$domain-1000" "Administrator" "$domain-500" "alice" "$domain-1001" \
    "bob" "$domain-1002" "SYSTEM" "S-1-5-18" >"$dir/accounts"
  printf '%s\tgroup\t%s\n' "Engineering" "$domain-1003" "Administrators" "S-1-5-32-544" >>"$dir/accounts"
  chmod 0600 "$dir/accounts"
}
velfo_quiet() { "$native_bin/Velfo" "$@" >/dev/null; }
fill_nothing() { :; }
fill_entries() {
  velfo_quiet /s '\srv\docs' '\??\C:\cache\docs' 2
  velfo_quiet /s '\srv\home' '\??\C:\cache\home' 6
  velfo_quiet /s '\srv\home' '\??\C:\cache\home\shared' 3
  velfo_quiet /s '\srv\docs\café' '\??\C:\cache\café' 3
  velfo_quiet /s '\backup\docs' '\Device\Mup\srv\docs' 7
  velfo_quiet /s '\fileserver\public' '\??\C:\x' 6 SYSTEM
  velfo_quiet /s '\srv\€uro' '\??\C:\cache\œuvre' 3
}
fill_many() {
  local i
  for i in $(seq -w 1 150); do
    velfo_quiet /s "\\srv\\docs\\dir$i" "\\??\\C:\\cache\\docs\\dir$i" 2
  done
}
fill_big() {
  velfo_quiet /s '\srv\docs' '\??\C:\cache\docs' 2
  velfo_quiet /s "\\srv\\$(printf 'f%.0s' {1..1000})" "\\??\\C:\\$(printf 'r%.0s' {1..1100})" 2
  velfo_quiet /s '\srv\home' '\??\C:\cache\home' 2
}
