#!/usr/bin/env bash
# Builds the test-signed package an administrator installs on a test machine.
# Usage: scripts/package.sh [--no-build] [--self-check]
#   --no-build    take build/target and build/win32 as they are
#                 (default: scripts/target.sh builds and checks them first)
#   --self-check  also show that the checks fail: in copies of the package,
#                 a changed byte of gorvane.sys must fail `sha256sum -c`, the
#                 signature check and the PE checksum, and so must one of
#                 Velfo.exe
#
# build/package/:
#   gorvane.inf, gorvane.sys, gorvane.pdb   the release (free) build
#   checked/gorvane.sys, checked/gorvane.pdb the DBG build, same INF
#   Velfo.exe, Velfo.pdb                    the administrator's tool
#   gorvane-test.cer                        the test certificate of this build
#   SHA256SUMS                              every file above, `sha256sum -c`
#
# The certificate and its key are made afresh for each package (openssl); the
# key lives in a temporary folder for the signing and is deleted with it: no
# key is kept in the tree or put into the package.  Each executable is
# Authenticode-signed (SHA-256) with osslsigncode and verified by it against
# the certificate; the PDB named by each signed image must still match it.
set -euo pipefail
cd "$(dirname "$0")/.."
me=package.sh

build=1
selfcheck=0
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    --self-check) selfcheck=1 ;;
    -h|--help) sed -n '2,/^[^#]/p' "$0" | sed -n 's/^# \{0,1\}//p'; exit 0 ;;
    *) echo "$me: unknown option: $arg" >&2; exit 2 ;;
  esac
done

need() { # TOOL DEBIAN-PACKAGE
  command -v "$1" >/dev/null ||
    { echo "$me: $1 not found: install the Debian package $2 (scripts/deps.sh --target)" >&2; exit 2; }
}
need osslsigncode osslsigncode
need openssl openssl
need llvm-readobj llvm
need llvm-pdbutil llvm
need sha256sum coreutils

[ "$build" = 1 ] && scripts/target.sh --no-deps >/dev/null
for f in build/target/guarded-release/Gorvane.sys build/target/guarded-release/gorvane.pdb \
         build/target/guarded-dbg/Gorvane.sys build/target/guarded-dbg/gorvane.pdb \
         build/win32/tool/Velfo.exe build/win32/tool/Velfo.pdb driver/gorvane.inf; do
  [ -f "$f" ] || { echo "$me: $f missing (scripts/target.sh)" >&2; exit 2; }
done

pkg=build/package
secret="$(mktemp -d)"
trap 'rm -rf "$secret"' EXIT
chmod 0700 "$secret"
rm -rf "$pkg"
mkdir -p "$pkg/checked"

# --- The test certificate of this build ----------------------------------------
openssl req -x509 -newkey rsa:3072 -sha256 -days 90 -nodes -keyout "$secret/key.pem" -out "$secret/cert.pem" \
  -subj "/CN=Gorvane test signing $(date -u +%Y%m%dT%H%M%SZ)/O=Gorvane test builds" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -addext "basicConstraints=critical,CA:FALSE" 2>"$secret/openssl.log" ||
  { cat "$secret/openssl.log" >&2; echo "$me: openssl could not make the test certificate" >&2; exit 1; }
openssl x509 -in "$secret/cert.pem" -outform DER -out "$pkg/gorvane-test.cer"

# --- Signed images -------------------------------------------------------------
sign() { # IN OUT
  osslsigncode sign -certs "$secret/cert.pem" -key "$secret/key.pem" -h sha256 \
    -n "Gorvane" -in "$1" -out "$2" >"$secret/sign.log" 2>&1 ||
    { cat "$secret/sign.log" >&2; echo "$me: osslsigncode could not sign $1" >&2; exit 1; }
}
# The signature holds for the file as it is, by the test certificate; the
# checksum is the one the kernel checks.
# osslsigncode prints one "PE checksum" line when the field and its own
# computation agree, and "Current" and "Calculated" ones with a warning when
# they differ.
verify() { # FILE
  osslsigncode verify -CAfile "$secret/cert.pem" -ignore-cdp -in "$1" >"$secret/verify.log" 2>&1 &&
    grep -q '^Signature verification: ok' "$secret/verify.log" &&
    grep -q '^PE checksum *: [0-9A-F]\{8\}' "$secret/verify.log" &&
    ! grep -q 'invalid PE checksum' "$secret/verify.log"
}
sign build/target/guarded-release/Gorvane.sys "$pkg/gorvane.sys"
sign build/target/guarded-dbg/Gorvane.sys "$pkg/checked/gorvane.sys"
sign build/win32/tool/Velfo.exe "$pkg/Velfo.exe"
cp build/target/guarded-release/gorvane.pdb "$pkg/gorvane.pdb"
cp build/target/guarded-dbg/gorvane.pdb "$pkg/checked/gorvane.pdb"
cp build/win32/tool/Velfo.pdb "$pkg/Velfo.pdb"
cp driver/gorvane.inf "$pkg/gorvane.inf"
cp driver/gorvane.inf "$pkg/checked/gorvane.inf"

for f in gorvane.sys checked/gorvane.sys Velfo.exe; do
  verify "$pkg/$f" || { cat "$secret/verify.log" >&2; echo "$me: $pkg/$f: the signature does not verify" >&2; exit 1; }
  # The signature goes after the image: the debug directory, and so the PDB
  # the image names, is what was linked.
  pdb="$pkg/$(dirname "$f")/$(llvm-readobj --coff-debug-directory "$pkg/$f" | awk '/PDBFileName:/ {print $2}')"
  [ -f "$pdb" ] || { echo "$me: $pkg/$f names a PDB the package does not hold" >&2; exit 1; }
  echo "signed: $pkg/$f, $(grep -m1 '^Message digest algorithm' "$secret/verify.log" | sed 's/.*: *//'), $(grep -c '^Signature verification: ok' "$secret/verify.log") signature verified, PDB $(basename "$pdb")"
done

(cd "$pkg" && find . -type f ! -name SHA256SUMS | sed 's#^\./##' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
(cd "$pkg" && sha256sum -c --quiet SHA256SUMS) || { echo "$me: SHA256SUMS does not check" >&2; exit 1; }
if grep -rlE 'PRIVATE KEY' "$pkg" >/dev/null; then echo "$me: a private key is in $pkg" >&2; exit 1; fi
echo "checksums: $(wc -l <"$pkg/SHA256SUMS") files in $pkg/SHA256SUMS, sha256sum -c: OK"
echo "certificate: $(openssl x509 -inform DER -in "$pkg/gorvane-test.cer" -noout -subject -fingerprint -sha256 | tr '\n' ' ')"

# --- Self-check: a tampered package fails both checks ----------------------------
if [ "$selfcheck" = 1 ]; then
  for f in gorvane.sys Velfo.exe; do
    copy="$secret/tampered"
    rm -rf "$copy" && cp -r "$pkg" "$copy"
    # One byte of the code, well inside the first section.
    at=$(( $(llvm-readobj --sections "$copy/$f" | awk '/PointerToRawData:/ {print $2; exit}') + 64 ))
    old="$(od -An -t u1 -j "$at" -N 1 "$copy/$f" | tr -d ' ')"
    printf "$(printf '\\x%02x' $(( (old + 1) % 256 )))" | dd of="$copy/$f" bs=1 seek="$at" conv=notrunc status=none
    if (cd "$copy" && sha256sum -c --quiet SHA256SUMS) >"$secret/sums.log" 2>&1; then
      echo "$me: self-check: a changed byte of $f passed sha256sum -c" >&2; exit 1
    fi
    if verify "$copy/$f"; then
      echo "$me: self-check: a changed byte of $f passed the signature check" >&2; exit 1
    fi
    grep -q 'invalid PE checksum' "$secret/verify.log" ||
      { echo "$me: self-check: a changed byte of $f left its PE checksum valid" >&2; exit 1; }
    echo "self-check: a changed byte of $f fails sha256sum -c ($(grep -m1 FAILED "$secret/sums.log")), the signature check ($(grep -m1 '^Signature verification' "$secret/verify.log")) and the PE checksum"
  done
  echo "$me: every tampered copy was refused"
fi
echo "$me: $pkg is built, signed with its own test certificate and checked"
