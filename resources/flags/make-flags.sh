#!/usr/bin/env bash
# Makes the country flags beside the client: one 16 x 16 PNG per country (the 16 x 11 flag,
# centred on a transparent square) and flags.dat naming them, one per line, in list order.
#   make-flags.sh COUNTRIES SOURCE_DIR OUT_DIR
# COUNTRIES lists the lower-case codes; SOURCE_DIR holds <code>.png (famfamfam-flag-png).
#
# The client finds a country's flag line by a substring test on the lower-case code, so the
# file names carry the extension in upper case: "png" would contain the codes "pn" and "ng".
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 COUNTRIES SOURCE_DIR OUT_DIR" >&2
  exit 2
fi
countries=$1
src=$2
out=$3
convert_bin=$(command -v convert || true)
if [[ -z "$convert_bin" ]]; then
  echo "make-flags.sh: ImageMagick's convert is missing (scripts/install-deps.sh)" >&2
  exit 1
fi

mkdir -p "$out"
list=$(mktemp "$out/.flags.dat.XXXXXX")
trap 'rm -f "$list"' EXIT
while read -r code; do
  [[ -z "$code" ]] && continue
  if [[ ! "$code" =~ ^[a-z]{2}$ ]]; then
    echo "make-flags.sh: bad country code '$code'" >&2
    exit 1
  fi
  "$convert_bin" "$src/$code.png" -background none -gravity center -extent 16x16 \
    "PNG32:$out/$code.PNG"
  printf '%s.PNG\n' "$code" >>"$list"
done <"$countries"
mv "$list" "$out/flags.dat"
trap - EXIT
