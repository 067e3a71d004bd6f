#!/usr/bin/env bash
# Runs a command on the current X display under openbox when it is installed (as a user's
# desktop would: title bars, placement), and stops the window manager afterwards.
set -u
wm=""
if command -v openbox >/dev/null 2>&1; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  # Bounded wait (a minute, for a busy machine) until it manages the display.
  for _ in $(seq 1 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
fi
"$@"
status=$?
if [ -n "$wm" ]; then
  kill "$wm" 2>/dev/null
  for _ in $(seq 1 30); do kill -0 "$wm" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$wm" 2>/dev/null || true
fi
exit $status
