#!/usr/bin/env bash
# Every test suite, in order of speed. Assumes `make build` has run (the Makefile sees to it).
# Each test file runs on its own with a time limit, so a hung file fails alone instead of using up
# the whole run; the end of the output lists how long each suite and the slowest files took.
set -euo pipefail
cd "$(dirname "$0")/.."
export TOLVAR_ROOT=$PWD
# WebKit's process sandbox cannot start as root in a container; tests only, never the program.
[[ $(id -u) -ne 0 ]] || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export CHROMIUM_PATH=${CHROMIUM_PATH:-/usr/bin/chromium}
# Limits for one test (or hook) and for one file, in seconds; generous, they only catch hangs.
TEST_LIMIT=${TEST_LIMIT:-300}
FILE_LIMIT=${FILE_LIMIT:-900}

failed=()
timings=$(mktemp)
trap 'rm -f "$timings"' EXIT

timed() {  # label command...: runs the command and records how long it took
  local label=$1; shift
  local start=$SECONDS status=0
  "$@" || status=$?
  printf '%5d s  %s\n' $((SECONDS - start)) "$label" >>"$timings"
  return $status
}

suite() {
  local name=$1; shift
  echo "==> $name  (at $((SECONDS / 60)) min)"
  if timed "suite: $name" "$@"; then echo "<== $name: ok"; else echo "<== $name: FAILED"; failed+=("$name"); fi
}

node_files() {  # folder: each *.test.js in its own runner, with the limits above
  local status=0 file
  for file in "$1"/*.test.js; do
    echo "--- $file"
    timed "$file" timeout -k 20 "$FILE_LIMIT" \
      node --test --test-concurrency=1 --test-timeout=$((TEST_LIMIT * 1000)) "$file" || {
      echo "--- $file: FAILED (exit $?)"; status=1; }
  done
  return $status
}

suite "C++ unit and shell tests" scripts/with-display.sh ctest --test-dir build --output-on-failure --timeout "$FILE_LIMIT"
suite "development service" node_files service/test
export -f node_files timed
export timings FILE_LIMIT TEST_LIMIT
suite "pages and end to end" scripts/with-display.sh bash -c 'node_files e2e'

echo "slowest files:"
grep -v ' suite: ' "$timings" | sort -rn | head -8
echo "suites:"
grep ' suite: ' "$timings"
if ((${#failed[@]})); then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed in $((SECONDS / 60)) min"
