#!/usr/bin/env bash
# Start-up and memory of the program against a bare WebKitGTK window showing the same splash bytes,
# and the program's stripped size. Runs under a display and a session bus (scripts/bench.sh).
set -euo pipefail
root=${TOLVAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${BUILD_DIR:-$root/build}
exec node "$root/bench/startup/measure.mjs" "$build/tolvar-chat" "$build/bench/startup/bare-window" "${RUNS:-7}"
