# Sourced by the tests that run a documented block of commands as it stands.
# doc_block FILE MARKER prints the first ```sh block after the line MARKER
# of FILE (nothing when there is none).
doc_block() {
  awk -v marker="$2" '
    $0 == marker { found = 1; next }
    found == 1 && /^```sh$/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }' "$1"
}
