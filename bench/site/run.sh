#!/usr/bin/env bash
# Site pages: the public metrics endpoint under 200 concurrent requests against serving the same
# JSON as a static file from the same service, and the first render of the operations console with
# 300 events and of the metrics page against an empty page, in Chromium.
# BENCH_SECONDS (default 5) sets the length of each load round; RUNS (default 5) the page runs.
set -euo pipefail
cd "$(dirname "$0")"
export CHROMIUM_PATH=${CHROMIUM_PATH:-/usr/bin/chromium}
status=0
node metrics-load.js || status=1
node page-render.js || status=1
exit $status
