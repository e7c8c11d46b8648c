#!/usr/bin/env bash
# Chat page in Chromium against the development service: opening a room with a long history and
# catching up a chain over a gap, each against the bare HKDF + AES-GCM cost in the same page.
# RUNS (default 5) sets the runs; BENCH_VERBOSE=1 prints each run with its long tasks;
# BENCH_PLAIN_CSS=1 serves the page without its stylesheets, to tell script cost from drawing cost.
set -euo pipefail
cd "$(dirname "$0")"
export CHROMIUM_PATH=${CHROMIUM_PATH:-/usr/bin/chromium}
exec node chat-page.js
