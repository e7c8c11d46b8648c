#!/usr/bin/env bash
# Starts the development service on loopback, then the desktop client against it; stopping the
# client stops the service.
set -euo pipefail
cd "$(dirname "$0")/.."
origin=$(node -p 'require("./config/settings.json").serviceOrigin')
port=$(node -p 'new URL(process.argv[1]).port || 80' "$origin")

# node directly (what `npm --prefix service start` runs), so that the trap signals the service itself
HOST=127.0.0.1 PORT=$port node service/src/main.js &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/api/tunnel-url" && break
  kill -0 "$service_pid" 2>/dev/null || { echo "run: the development service did not start" >&2; exit 1; }
  sleep 0.1
done

./build/tolvar-chat
