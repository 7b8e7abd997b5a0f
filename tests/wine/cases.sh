# shellcheck shell=bash
# The end-to-end cases that scripts/wine-test.sh runs with native Velfo and
# with Velfo.exe under Wine.  One line a case:
#
#   case_ NAME STATE ACTION [ARGUMENT...]
#
# STATE is the machine's state before the run, restored afresh for each of
# the two runs (the templates are made in scripts/wine-test.sh):
#   empty    no entries
#   entries  persistent entries: a deferred one, per-user ones of the user
#            running Velfo and of SYSTEM, general ones, names with accents
#   many     150 entries, a listing of several pages
#   big      entries around one too large for a page of the listing
# ACTION is what happens before Velfo runs:
#   -          the machine runs with its driver
#   nomachine  no machine runs
#   nodriver   the machine runs, its driver stopped
#   held       another client (porttest.exe hold) holds the port
#   stranger   the machine runs and Velfo runs as another user (uid 65534)
#   writable   the machine runs, its state directory open to others' writes
#   symlink    the machine runs; Velfo reaches its state through a symbolic link
#
# Arguments are UTF-8 here; Wine hands them to Velfo.exe in its ANSI code
# page, 1252, so every character of a case must be one that page carries.

# The usage line, with and without a connection first.
case_ "usage: no arguments"                 empty   -
case_ "usage: /d"                           empty   -          /d
case_ "usage: upper-case switch"            empty   -          /S '\srv\docs' '\??\C:\cache\docs' 1
case_ "usage: dash switch"                  empty   -          -q
case_ "usage: /s with too few arguments"    empty   -          /s '\srv\docs' '\??\C:\cache\docs'
case_ "usage: /r without a name"            empty   -          /r
case_ "usage: /c without a state"           empty   -          /c

# Connection failures.
case_ "no machine: /q"                      empty   nomachine  /q
case_ "no machine: /s before its arguments" empty   nomachine  /s '\srv\docs'
case_ "driver stopped: /q"                  entries nodriver   /q
case_ "driver stopped: /s a"                entries nodriver   /s a
case_ "port held by another client: /q"     entries held       /q
case_ "port held by another client: /c 0"   entries held       /c 0
case_ "another user is refused"             entries stranger   /s '\srv\docs' '\??\C:\cache\docs' 1
case_ "state directory others may write to" entries writable   /q
case_ "state directory through a link"      entries symlink    /q

# Set and update.
case_ "set, at once"                        empty   -          /s '\srv\docs' '\??\C:\cache\docs' 1
case_ "set, persistent"                     empty   -          /s '\srv\docs' '\??\C:\cache\docs' 3
case_ "update the flags of an entry"        entries -          /s '\srv\docs' '\??\C:\cache\docs' 1
case_ "set, flags 0x4 read as 0"            empty   -          /s '\srv\docs' '\??\C:\cache\docs' 0x4
case_ "set, flags with leading blanks"      empty   -          /s '\srv\docs' '\??\C:\cache\docs' '  +3x'
case_ "set, a name with a space"            empty   -          /s '\srv\my docs' '\??\C:\cache\my docs' 1
case_ "set, an empty reparse name"          empty   -          /s '\srv\docs' '' 1
case_ "set, device reparse name"            empty   -          /s '\backup\docs' '\Device\Mup\srv\docs' 3

# Remove.
case_ "remove"                              entries -          /r '\srv\docs'
case_ "remove, in other case"               entries -          /r '\SRV\Docs'
case_ "remove a missing entry"              entries -          /r '\srv\nothing'
case_ "remove from an empty table"          empty   -          /r '\srv\docs' 2

# Per-user entries of the user running Velfo.
case_ "per-user set"                        empty   -          /s '\srv\home' '\??\C:\cache\home' 4
case_ "per-user set, all flags"             empty   -          /s '\srv\home' '\??\C:\cache\home' 7
case_ "per-user set, flags 12"              empty   -          /s '\srv\home' '\??\C:\cache\home' 12
case_ "per-user set, flags -1"              empty   -          /s '\srv\home' '\??\C:\cache\home' -1
case_ "per-user update"                     entries -          /s '\srv\home' '\??\C:\cache\home' 5
case_ "per-user remove"                     entries -          /r '\srv\home' 4
case_ "per-user remove, flags 12"           entries -          /r '\srv\home' 12
case_ "per-user remove of a general entry"  empty   -          /r '\srv\home' 4
case_ "user name not read without flag 4"   empty   -          /s '\srv\docs' '\??\C:\cache\docs' 3 alice

# Named accounts that both platforms know, and one that neither knows.
case_ "per-user set for SYSTEM"             empty   -          /s '\fileserver\public' '\??\C:\x' 6 SYSTEM
case_ "per-user set for Administrators"     empty   -          /s '\fileserver\public' '\??\C:\x' 4 Administrators
case_ "per-user remove for SYSTEM"          entries -          /r '\fileserver\public' 4 SYSTEM
case_ "unknown account"                     empty   -          /s '\srv\docs' '\??\C:\cache\docs' 4 nobody-here
case_ "unknown account, remove"             entries -          /r '\srv\home' 4 nobody-here
case_ "user name of 100 characters"         empty   -          /s a b 4 "$(printf 'u%.0s' {1..100})"

# Names beyond ASCII, in code page 1252.
case_ "set, accented names"                 empty   -          /s '\srv\docs\café' '\??\C:\cache\Müller' 3
case_ "set, euro sign and ligature"         empty   -          /s '\srv\€uro' '\??\C:\œuvre\ß' 1
case_ "remove an accented name, other case" entries -          /r '\SRV\DOCS\CAFÉ'
case_ "per-user set, accented names"        empty   -          /s '\srv\home\Zoë' '\??\C:\cache\home\Zoë' 6

# Listings.
case_ "list an empty table"                 empty   -          /q
case_ "list entries"                        entries -          /q
case_ "list several pages"                  many    -          /q
case_ "list up to an entry too large"       big     -          /q

# The network state.
case_ "network state 0"                     entries -          /c 0
case_ "network state 1"                     entries -          /c 1
case_ "network state 2 is refused"          entries -          /c 2
case_ "network state -1 is refused"         entries -          /c -1
case_ "network state without digits"        entries -          /c off

# A name near the longest command line the platform carries (32767 units):
# sent whole, shown cut to 511 characters on the result line.
case_ "set, a name of 30000 characters"     empty   -          /s "\\$(printf 'a%.0s' {1..30000})" b 1
