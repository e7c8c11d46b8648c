#!/usr/bin/env bash
# Wallet transfers in the chat page (Chromium, development service, Solana RPC double): tap on
# "CONFIRM & SIGN IN WALLET" to the peer's pending bubble against the bare wallet round trip plus one
# sealed chat message, and page start with the dependency bundles against the page without them.
# ROUNDS (default 10) and LOADS (default 8) set the repetitions.
set -euo pipefail
cd "$(dirname "$0")"
export CHROMIUM_PATH=${CHROMIUM_PATH:-/usr/bin/chromium}
exec node wallets.js
