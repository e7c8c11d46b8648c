#!/usr/bin/env bash
# Renders every packaging and site icon from the one vector source. Output is byte-for-byte
# reproducible: rsvg-convert writes no timestamps, and the ImageMagick steps strip metadata.
# Usage: icons/render.sh [DEST]
#   writes DEST/icons/* and DEST/public/icon{.svg,s/*}; DEST defaults to the repository itself.
# Needs rsvg-convert (librsvg2-bin), convert (imagemagick) and png2icns (icnsutils).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root}
src=$root/icons/source/tolvar-dize.svg
out=$dest/icons
site=$dest/public/icons
for tool in rsvg-convert convert png2icns; do
  command -v "$tool" >/dev/null || { echo "render: $tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Full-bleed variant for masked and touch icons: the platform cuts its own shape, so the plate is
# square and the rim goes; every mark of the drawing already lies inside the 80 % safe circle.
printf '.plate{rx:0;ry:0}\n.rim{display:none}\n' >"$tmp/full-bleed.css"

# rounded <size> <file>: the rounded-square icon on transparent corners
rounded() { rsvg-convert -w "$1" -h "$1" "$src" -o "$2"; }
# full_bleed <size> <file>: the opaque square variant
full_bleed() { rsvg-convert -s "$tmp/full-bleed.css" -w "$1" -h "$1" "$src" -o "$2"; }

mkdir -p "$out" "$site"

# Site icons; names that stand for one image are copies of the same bytes.
rounded 192 "$site/icon-192.png"
cp "$site/icon-192.png" "$site/android-chrome-192.png"
rounded 512 "$site/icon-512.png"
cp "$site/icon-512.png" "$site/android-chrome-512.png"
cp "$site/icon-512.png" "$site/desktop-512.png"
rounded 1024 "$site/apple-icon-1024.png"
cp "$site/apple-icon-1024.png" "$site/desktop-1024.png"
rounded 256 "$site/desktop-256.png"
full_bleed 512 "$site/icon-512-maskable.png"
full_bleed 180 "$site/apple-touch-icon.png"
cp "$src" "$dest/public/icon.svg"

# Packaging icons of the desktop program.
rounded 32 "$out/32x32.png"
rounded 128 "$out/128x128.png"
rounded 256 "$out/128x128@2x.png"

for size in 16 24 32 48 64 128 256 512 1024; do rounded "$size" "$tmp/$size.png"; done
# -strip keeps ImageMagick's date and software chunks out of the embedded images.
convert "$tmp"/{16,24,32,48,64,128,256}.png -strip "$out/icon.ico"
png2icns "$out/icon.icns" "$tmp"/{16,32,128,256,512,1024}.png >/dev/null
