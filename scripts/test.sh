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
# Limits in seconds for one test (or hook) and for one file; generous, they only catch hangs. Past
# RUN_LIMIT the remaining files are skipped (and the run fails), so that the summary is still
# printed when something makes the whole run slow.
export TEST_LIMIT=${TEST_LIMIT:-300} FILE_LIMIT=${FILE_LIMIT:-600} RUN_LIMIT=${RUN_LIMIT:-4500}
export RUN_START=${RUN_START:-$(date +%s)}
export TIMINGS
TIMINGS=$(mktemp)
trap 'rm -f "$TIMINGS"' EXIT

elapsed() { echo $(($(date +%s) - RUN_START)); }

timed() {  # label command...: runs the command and records how long it took
  local label=$1; shift
  local start status=0
  start=$(date +%s)
  "$@" || status=$?
  printf '%5d s  %s\n' $(($(date +%s) - start)) "$label" >>"$TIMINGS"
  return $status
}

node_files() {  # folder: each *.test.js in its own runner, under the limits above
  local status=0 file start label
  for file in "$1"/*.test.js; do
    label=$file
    if [[ ${DIZE_TEST_ENGINE:-} ]]; then
      # a file without test servers runs the same on every engine; it ran in the first pass
      grep -q startTestServer "$file" || continue
      label="$file ($DIZE_TEST_ENGINE)"
    fi
    if (($(elapsed) > RUN_LIMIT)); then echo "--- $label: SKIPPED, the run is past $RUN_LIMIT s"; status=1; continue; fi
    echo "--- $label"
    start=$(date +%s)
    # --test-force-exit: a handle left open after the last test must not hold the file up
    timed "$label" timeout -k 20 "$FILE_LIMIT" node --test --test-concurrency=1 --test-force-exit \
      --test-timeout=$((TEST_LIMIT * 1000)) "$file" || { echo "--- $label: FAILED (exit $?)"; status=1; }
    echo "--- $label: $(($(date +%s) - start)) s (at $(($(elapsed) / 60)) min)"
  done
  return $status
}
export -f elapsed timed node_files

failed=()
suite() {
  local name=$1; shift
  echo "==> $name  (at $(($(elapsed) / 60)) min)"
  if timed "suite: $name" "$@"; then echo "<== $name: ok"; else echo "<== $name: FAILED"; failed+=("$name"); fi
}

suite "C++ unit and shell tests" scripts/with-display.sh ctest --test-dir build --output-on-failure --timeout "$FILE_LIMIT"
suite "development service" node_files service/test
# The same files with every test server on PostgreSQL (a throwaway cluster per file); tests that
# look at SQLite's own files skip themselves there.
suite "development service on PostgreSQL" env DIZE_TEST_ENGINE=postgres bash -c 'node_files service/test'
suite "pages and end to end" scripts/with-display.sh bash -c 'node_files e2e'

echo "slowest files:"
grep -v ' suite: ' "$TIMINGS" | sort -rn | head -8
echo "suites:"
grep ' suite: ' "$TIMINGS"
if ((${#failed[@]})); then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed in $(($(elapsed) / 60)) min"
