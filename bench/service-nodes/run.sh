#!/usr/bin/env bash
# Several nodes of the service on loopback: one node against two nodes joined through Redis.
set -euo pipefail
cd "$(dirname "$0")"
exec node nodes.js
