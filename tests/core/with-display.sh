#!/bin/sh
# Runs a command on a private Xvfb display (it picks a free number itself), which ends with the command.
# Usage: with-display.sh CMD [ARGS...]
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/brevlo-display.XXXXXX")
# -noreset: by default the server resets whenever its last client leaves, and refuses a client that
# connects meanwhile (a test's short xdotool commands come and go while a prompter starts).
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -noreset 5>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM
tries=0
until [ -s "$tmp/display" ]; do
  kill -0 "$xvfb" 2>/dev/null || { echo "with-display: Xvfb ended at start" >&2; exit 1; }
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || { echo "with-display: Xvfb gave no display within 30 s" >&2; exit 1; }
  sleep 0.1
done
DISPLAY=":$(head -n 1 "$tmp/display")" "$@"
