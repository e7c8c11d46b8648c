#!/usr/bin/env bash
# Chat page in Chromium against the development service: opening a room with a long history and
# catching up a chain over a gap, each against the bare HKDF + AES-GCM cost in the same page.
set -euo pipefail
cd "$(dirname "$0")"
export CHROMIUM_PATH=${CHROMIUM_PATH:-/usr/bin/chromium}
exec node chat-page.js
