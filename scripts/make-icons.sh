#!/usr/bin/env bash
# Redraws the application icon (icons/icon.ico: one 256x256 RGBA PNG entry) and the
# tray icon (icons/tray.png: 48x48 RGBA). Needs ImageMagick's convert and python3.
# The results are committed; run this only when the drawing changes.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/icons"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

# Fully transparent pixels are written as all-zero bytes.
png_opts=(-background 'rgba(0,0,0,0)' -alpha background -strip -define png:exclude-chunks=date,time -define png:color-type=6 -define png:bit-depth=8)

# Card-like tile: rounded square with a violet-to-blue gradient, corners transparent.
convert -size 256x256 gradient:'#3a0f6b-#2f7fd0' "$tmp/fill.png"
convert -size 256x256 xc:none -fill white -draw 'roundrectangle 8,8 247,247 44,44' "$tmp/mask.png"
convert "$tmp/fill.png" "$tmp/mask.png" -alpha off -compose CopyOpacity -composite "$tmp/tile.png"

# Emblem: a tilted playing card outline, a gold diamond on it and a small spark.
convert "$tmp/tile.png" \
  -stroke '#f3f0ff' -strokewidth 10 -fill 'rgba(255,255,255,0.12)' \
  -draw 'roundrectangle 74,46 182,210 14,14' \
  -stroke none -fill '#ffc83d' \
  -draw 'polygon 128,74 170,128 128,182 86,128' \
  -fill '#fff4c2' \
  -draw 'polygon 128,100 148,128 128,156 108,128' \
  -fill '#ffffff' \
  -draw 'polygon 196,34 202,50 218,56 202,62 196,78 190,62 174,56 190,50' \
  "${png_opts[@]}" "PNG32:$tmp/icon.png"

# Tray: the same tile and diamond, simplified for 48x48.
convert -size 48x48 gradient:'#3a0f6b-#2f7fd0' "$tmp/tfill.png"
convert -size 48x48 xc:none -fill white -draw 'roundrectangle 1,1 46,46 9,9' "$tmp/tmask.png"
convert "$tmp/tfill.png" "$tmp/tmask.png" -alpha off -compose CopyOpacity -composite \
  -stroke none -fill '#ffc83d' -draw 'polygon 24,8 38,24 24,40 10,24' \
  -fill '#fff4c2' -draw 'polygon 24,16 31,24 24,32 17,24' \
  "${png_opts[@]}" "PNG32:$out/tray.png"

# ICO container: header, one directory entry (0 means 256), then the PNG itself.
python3 - "$tmp/icon.png" "$out/icon.ico" <<'PY'
import struct, sys
png = open(sys.argv[1], 'rb').read()
header = struct.pack('<HHH', 0, 1, 1)
entry = struct.pack('<BBBBHHII', 0, 0, 0, 0, 1, 32, len(png), 6 + 16)
open(sys.argv[2], 'wb').write(header + entry + png)
PY

echo "wrote $out/icon.ico and $out/tray.png"
