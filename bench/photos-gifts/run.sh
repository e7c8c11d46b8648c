#!/usr/bin/env bash
# Photos and gifts in Chromium against the development service: sealing and opening a 4000 × 3000
# JPEG against the bare canvas + AES-GCM cost in the same page, and frame times while a gift's
# sparks fly against the page at rest. RUNS (default 5) sets the runs; BENCH_VERBOSE=1 prints each run.
set -euo pipefail
cd "$(dirname "$0")"
export CHROMIUM_PATH=${CHROMIUM_PATH:-/usr/bin/chromium}
exec node photos-gifts.js
