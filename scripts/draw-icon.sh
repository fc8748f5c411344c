#!/bin/sh
# Draws the tray application's icon, desktop/resources/sync.png: two white arrows chasing each
# other round a blue disc. Run it again after changing the drawing; the PNG is kept in the tree so
# that building needs no image tools.
set -eu
out=${1:-$(dirname "$0")/../desktop/resources/sync.png}
/usr/bin/convert -size 64x64 xc:none \
  -fill '#1f6fbf' -stroke '#0d3f73' -strokewidth 2 -draw 'circle 32,32 32,2' \
  -fill none -stroke white -strokewidth 6 \
  -draw 'arc 14,14 50,50 200,330' -draw 'arc 14,14 50,50 20,150' \
  -fill white -stroke none \
  -draw 'polygon 52,30 53,17 40,25' -draw 'polygon 12,34 11,47 24,39' \
  -strip "$out"
