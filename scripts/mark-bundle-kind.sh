#!/usr/bin/env bash
# Writes the package kind (deb, rpm, appimage) into a program file in place, where the update
# client reads it (src/plugins/updater/bundle_kind.cpp). The mark must occur exactly once.
# Usage: scripts/mark-bundle-kind.sh PROGRAM KIND
set -euo pipefail
program=$1 kind=$2
case $kind in deb|rpm|appimage|unknown) ;; *) echo "mark-bundle-kind: unknown kind $kind" >&2; exit 1 ;; esac
prefix='TOLVAR_BUNDLE_KIND='
mapfile -t offsets < <(LC_ALL=C grep -obUa "${prefix}[a-z]*" "$program" | cut -d: -f1)
if ((${#offsets[@]} != 1)); then
  echo "mark-bundle-kind: $program holds the mark ${#offsets[@]} times, not once" >&2
  exit 1
fi
# The kind after the "=", padded with NUL bytes over the room the program reserved (16 bytes of
# which at most 8 are used, so the old text is always covered).
at=$((offsets[0] + ${#prefix}))
{ printf '%s' "$kind"; head -c $((16 - ${#kind})) /dev/zero; } |
  dd of="$program" bs=1 seek="$at" conv=notrunc status=none
