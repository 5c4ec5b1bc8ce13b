#!/bin/sh
# Runs a test program on a private Xvfb display that Xvfb picks itself (-displayfd), so tests
# running in parallel never race for a display number.
set -eu
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb=$!
read -r display <"$fifo"
rm -f "$fifo"
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true' EXIT
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@"
