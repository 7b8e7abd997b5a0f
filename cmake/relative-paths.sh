#!/bin/sh
# Compiler launcher of the win32 toolchain: runs the compile with every path
# below the tree's top (TOP, the first argument) written relative to the build
# folder, where the compile runs.  clang writes its own command line into the
# CodeView information, so an absolute path of the build machine would make
# the PDB, and through its GUID the image, differ from folder to folder.
top="$1"
shift
rel="$(realpath --relative-to="$PWD" "$top")"
for arg in "$@"; do
  set -- "$@" "$(printf '%s' "$arg" | sed "s#$top/#$rel/#g")"
  shift
done
exec "$@"
