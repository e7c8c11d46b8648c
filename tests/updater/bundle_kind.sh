#!/usr/bin/env bash
# A program file marked by the packaging step reads back the kind it was marked with.
# Usage: bundle_kind.sh PROBE_PROGRAM MARK_SCRIPT
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/probe"
[[ $("$work/probe") == unknown ]] || { echo "unmarked program reads $("$work/probe")"; exit 1; }
for kind in rpm deb appimage rpm; do
  "$2" "$work/probe" "$kind"
  [[ $("$work/probe") == "$kind" ]] || { echo "marked $kind, reads $("$work/probe")"; exit 1; }
done
! "$2" "$work/probe" zip 2>/dev/null || { echo "an unknown kind was written"; exit 1; }
