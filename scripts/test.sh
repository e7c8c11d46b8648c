#!/usr/bin/env bash
# Every test suite, in order of speed. Assumes `make build` has run (the Makefile sees to it).
set -euo pipefail
cd "$(dirname "$0")/.."
export TOLVAR_ROOT=$PWD
# WebKit's process sandbox cannot start as root in a container; tests only, never the program.
[[ $(id -u) -ne 0 ]] || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export CHROMIUM_PATH=${CHROMIUM_PATH:-/usr/bin/chromium}

failed=()
suite() {
  local name=$1; shift
  echo "==> $name"
  if "$@"; then echo "<== $name: ok"; else echo "<== $name: FAILED"; failed+=("$name"); fi
}

suite "C++ unit and shell tests" scripts/with-display.sh ctest --test-dir build --output-on-failure
suite "development service" node --test --test-concurrency=1 service/test/
suite "pages and end to end" scripts/with-display.sh node --test --test-concurrency=1 e2e/

if ((${#failed[@]})); then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
