#!/bin/sh
# Regenerates the committed pictures from emblem.svg and icon.svg.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -eu
cd "$(dirname "$0")"
for pair in okay:#2bd000 pending:#ffd42a fail:#ff0000; do
  sed "s/#2bd000/${pair#*:}/g" emblem.svg >"tray-${pair%%:*}.svg"
done
rsvg-convert -w 1024 -h 1024 icon.svg -o Icon-1024.png
for side in 512 64 48 32 24 16; do
  rsvg-convert -w "$side" -h "$side" icon.svg -o "Icon-$side.png"
done
