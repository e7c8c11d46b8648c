#!/usr/bin/env bash
# Builds the release packages (.deb and .rpm) from the release settings: config/settings.json with
# config/release.json laid over it (an https service origin). Packages land in build-release/packages.
# Usage: scripts/package.sh [OVERRIDES_FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
overrides=$(realpath "${1:-config/release.json}")
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_RELEASE_OVERRIDES="$overrides"
nice cmake --build build-release --target tolvar-chat
(cd build-release && cpack -G "DEB;RPM")
ls -l build-release/packages/*.deb build-release/packages/*.rpm
