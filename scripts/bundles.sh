#!/usr/bin/env bash
# Copies the pages' dependency bundles from the pinned npm packages into public/js/lib/ (not
# committed). Run after `npm ci`; the CMake build runs it again before the site is packed.
# Usage: scripts/bundles.sh [output dir]   (default public/js/lib)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-public/js/lib}
nm=node_modules

for f in "$nm/ethers/dist/ethers.umd.min.js" "$nm/@solana/web3.js/lib/index.iife.min.js" \
         "$nm/qrcodejs/qrcode.min.js" "$nm/buffer/index.js" "$nm/esbuild/bin/esbuild"; do
  [[ -e $f ]] || { echo "bundles: $f is missing; run npm ci first" >&2; exit 1; }
done

mkdir -p "$out"
# Writes through a temporary file so that an interrupted run never leaves half a bundle behind.
place() {
  local src=$1 dest=$out/$2
  if ! cmp -s "$src" "$dest"; then cp "$src" "$dest.tmp" && mv "$dest.tmp" "$dest"; fi
}
place "$nm/ethers/dist/ethers.umd.min.js" ethers.umd.min.js
place "$nm/@solana/web3.js/lib/index.iife.min.js" solana-web3.iife.min.js
place "$nm/qrcodejs/qrcode.min.js" qrcode.min.js

# The "buffer" package is CommonJS only: bundle it as a page script that sets window.Buffer.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# From standard input esbuild resolves against the current folder, the repository root.
printf "window.Buffer = require('buffer/').Buffer;\n" | "$nm/esbuild/bin/esbuild" --bundle --minify --format=iife --platform=browser \
  --target=es2019 --legal-comments=none --log-level=warning --outfile="$tmp/buffer-polyfill.iife.min.js"
place "$tmp/buffer-polyfill.iife.min.js" buffer-polyfill.iife.min.js
