#!/usr/bin/env bash
# Per-request cost of the local scheme handler for every embedded asset, against raw brotli decoding.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
cmake --build "$build" --target scheme_bench >/dev/null
exec "$build/bench/scheme/scheme_bench"
