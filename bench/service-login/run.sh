#!/usr/bin/env bash
# Login latency of the development service while wrong guesses for the same codename run in parallel.
set -euo pipefail
cd "$(dirname "$0")"
exec node login.js
