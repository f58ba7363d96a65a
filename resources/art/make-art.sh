#!/usr/bin/env bash
# Makes every picture the client loads from its directory: status pictures, tray icons,
# window icon, busy indicator and splash, from the SVG sources beside this script.
#   make-art.sh RENDER_ART_PROGRAM OUTPUT_DIR
set -euo pipefail
render=$1
out=$2
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# name colour light dark
colours=(
  "blue #2F80ED #5AA0F5 #1C5BB5"
  "red #E0483E #F07A6E #A52A22"
  "yellow #F5B524 #FFD362 #C27F08"
  "green #2DB35A #5BD283 #1B7F3C"
)
colour_of() {
  for c in "${colours[@]}"; do
    set -- $c
    if [ "$1" = "$NAME" ]; then echo "COLOR=$2 LIGHT=$3 DARK=$4"; return; fi
  done
}

glyph_off='<g fill="none" stroke="#FFFFFF" stroke-width="10" stroke-linecap="round"><path d="M71 71 A28 28 0 1 0 107 71"/><path d="M89 56 V92"/></g>'
glyph_busy='<g fill="#FFFFFF"><circle cx="65" cy="92" r="8"/><circle cx="89" cy="92" r="8" fill-opacity="0.8"/><circle cx="113" cy="92" r="8" fill-opacity="0.6"/></g>'
glyph_on='<path d="M64 92 L82 110 L115 75" fill="none" stroke="#FFFFFF" stroke-width="12" stroke-linecap="round" stroke-linejoin="round"/>'

status() {
  local file=$1 glyph=$2
  NAME=$3
  # shellcheck disable=SC2046
  "$render" "$src/shield_status.svg" "$out/$file" 178 182 $(colour_of) "GLYPH=$glyph"
}
status disconnected.png "$glyph_off" red
status connecting.png "$glyph_busy" yellow
status connected.png "$glyph_on" green

for NAME in blue red yellow green; do
  sizes=()
  for s in 16 24 32 48 64; do
    # shellcheck disable=SC2046
    "$render" "$src/tray.svg" "$work/$NAME-$s.png" "$s" "$s" $(colour_of)
    sizes+=("$work/$NAME-$s.png")
  done
  convert "${sizes[@]}" "$out/$NAME.ico"
done

NAME=blue
# shellcheck disable=SC2046
"$render" "$src/tray.svg" "$out/tarnwick.png" 256 256 $(colour_of)
"$render" "$src/splash.svg" "$out/splash.png" 440 280

# GIF has no partial transparency: the frames are laid on the window's own background, so the
# faded dots stay smooth.
"$render" --spinner "$work/busy" 8 64 "#2F80ED"
convert -delay 10 -loop 0 "$work"/busy-*.png -background "#F4F7F7" -alpha remove \
  -resize 16x16 "$out/busy.gif"
