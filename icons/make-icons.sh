#!/usr/bin/env bash
# Draws the mascot icons with ImageMagick: the packaging set and the two 32 x 32 tray images.
# Run it by hand after changing the drawing; the PNG and ICO files are kept in git.
set -euo pipefail
cd "$(dirname "$0")"

BODY='#F1B535'
RIM='#2b2113'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The mascot in its own coordinates (body centre at 0,0), scaled onto a 512 x 512 canvas.
cat > "$work/mascot.mvg" <<MVG
push graphic-context
  translate 275,262
  scale 2.5,2.5
  stroke-linecap round
  stroke-linejoin round
  fill none
  stroke '$RIM'
  stroke-width 15
  path 'M -20,48 L -22,78 L -33,80'
  path 'M 20,48 L 22,78 L 33,80'
  path 'M -48,-4 Q -72,-12 -78,-46'
  path 'M 48,-6 C 63,0 64,20 62,42'
  stroke '$BODY'
  stroke-width 7
  path 'M -20,48 L -22,78 L -33,80'
  path 'M 20,48 L 22,78 L 33,80'
  path 'M -48,-4 Q -72,-12 -78,-46'
  path 'M 48,-6 C 63,0 64,20 62,42'
  stroke '$RIM'
  stroke-width 6
  fill '$BODY'
  path 'M 0,-95 C 32,-95 58,-72 58,-42 L 56,22 C 56,42 30,56 0,56 C -30,56 -56,42 -56,22 L -58,-42 C -58,-72 -32,-95 0,-95 Z'
  stroke none
  fill '#d99a1f'
  path 'M 40,-86 C 52,-76 57,-60 57,-32 L 55,22 C 52,38 38,50 20,55 C 34,44 45,34 46,22 L 48,-32 C 48,-56 46,-72 40,-86 Z'
  fill '$RIM'
  circle -17,-30 -17,-22.5
  circle 17,-30 17,-22.5
  fill white
  circle -19.5,-33 -19.5,-30.6
  circle 14.5,-33 14.5,-30.6
  fill '#f08a7e'
  ellipse -32,-14 8,4.5 0,360
  ellipse 32,-14 8,4.5 0,360
  fill '$RIM'
  path 'M -9,-16 Q 0,-14 9,-16 Q 8,-4 0,-4 Q -8,-4 -9,-16 Z'
pop graphic-context
MVG

convert -size 512x512 xc:none -draw "$(cat "$work/mascot.mvg")" "$work/mascot.png"

png() {  # size, source, target: 8-bit RGBA, not interlaced, no time stamps
  convert "$2" -resize "$1x$1" -strip -interlace none \
    -define png:exclude-chunks=date,time "PNG32:$3"
}

png 32 "$work/mascot.png" 32x32.png
png 128 "$work/mascot.png" 128x128.png
png 256 "$work/mascot.png" 128x128@2x.png
for s in 16 24 32 48 64 256; do png "$s" "$work/mascot.png" "$work/ico-$s.png"; done
convert "$work"/ico-16.png "$work"/ico-24.png "$work"/ico-32.png "$work"/ico-48.png \
  "$work"/ico-64.png "$work"/ico-256.png icon.ico

# Tray images: the mascot with a status dot at the lower right, ringed so it reads on yellow.
for state in on:'#4ADE80' off:'#F87171'; do
  name=${state%%:*} colour=${state#*:}
  convert "$work/mascot.png" -fill '#16171b' -draw 'circle 408,408 408,296' \
    -fill "$colour" -draw 'circle 408,408 408,312' "$work/tray-$name.png"
  png 32 "$work/tray-$name.png" "tray-$name.png"
done
