#!/usr/bin/env bash
# Swap benchmarks: TSW1 sealing and opening in Chromium against bare Web Crypto, and the reference
# solver's intent → quote round trip on loopback against an answer that skips the crypto.
set -euo pipefail
cd "$(dirname "$0")"
node envelope.js
node solver.js
