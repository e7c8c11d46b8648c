#!/usr/bin/env bash
# Runs every benchmark folder's run.sh (bench/*/run.sh); each prints its own figures and baseline.
set -uo pipefail
cd "$(dirname "$0")/.."
export TOLVAR_ROOT=$PWD
[[ $(id -u) -ne 0 ]] || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
status=0
for runner in bench/*/run.sh; do
  [[ -e $runner ]] || continue
  echo "==> ${runner%/run.sh}"
  scripts/with-display.sh bash "$runner" || { echo "<== ${runner%/run.sh}: FAILED"; status=1; }
done
exit $status
