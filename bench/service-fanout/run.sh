#!/usr/bin/env bash
# Fan-out benchmark of the development service against a bare Socket.IO server, both on loopback.
set -euo pipefail
cd "$(dirname "$0")"
exec node fanout.js
