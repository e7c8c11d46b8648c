#!/usr/bin/env bash
# Credit ledger benchmark: hash-chained appends against bare inserts, and one minute of metering for
# 10,000 people in 2,000 rooms, both in this run.
set -euo pipefail
cd "$(dirname "$0")"
exec node credits-bench.js
