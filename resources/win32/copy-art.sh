#!/usr/bin/env bash
# Puts the client's pictures and icons beside the Windows programs. They are drawn from the
# SVG sources by the Linux build's render tool (Qt), which a cross-build cannot run, so they
# are taken from a Linux build's bin/.
#   copy-art.sh ART_DIR OUT_DIR FILE...
set -euo pipefail
art=$1
out=$2
shift 2
missing=()
for file in "$@"; do
  [[ -f "$art/$file" ]] || missing+=("$file")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "copy-art.sh: ${missing[*]} not found in $art." >&2
  echo "  Build the Linux pictures first (cmake --build build --target client_art) or point" >&2
  echo "  -DTARNWICK_ART_DIR at a Linux build's bin/." >&2
  exit 1
fi
mkdir -p "$out"
for file in "$@"; do
  cp -p "$art/$file" "$out/$file"
done
