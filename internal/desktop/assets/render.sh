#!/bin/sh
# Regenerates the committed pictures from emblem.svg and icon.svg.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -eu
cd "$(dirname "$0")"
for pair in okay:#2bd000 pending:#ffd42a fail:#ff0000; do
  sed "s/#2bd000/${pair#*:}/g" emblem.svg >"tray-${pair%%:*}.svg"
done
rsvg-convert -w 1024 -h 1024 icon.svg -o Icon-1024.png
rsvg-convert -w 512 -h 512 icon.svg -o Icon-512.png
