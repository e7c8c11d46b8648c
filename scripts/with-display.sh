#!/usr/bin/env bash
# Runs a command on its own X display and session bus: starts Xvfb when no display is set, and
# always runs the command under dbus-run-session so nothing talks to a bus of the host.
set -euo pipefail
xvfb_pid=
cleanup() { [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [[ -z ${DISPLAY:-} ]]; then
  for n in $(seq 90 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
    if kill -0 "$xvfb_pid" 2>/dev/null; then export DISPLAY=":$n"; break; fi
    xvfb_pid=
  done
  [[ -n ${DISPLAY:-} ]] || { echo "with-display: could not start Xvfb" >&2; exit 1; }
fi
dbus-run-session -- "$@"
