#!/usr/bin/env bash
# Update client: check, download and verify of a 50 MB package over loopback HTTPS, against curl
# plus `minisign -V` on the same file in the same run.
set -euo pipefail
root=${TOLVAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cmake --build "$root/build" --target updater_bench >/dev/null
"$root/build/bench/updater/updater_bench"
