#!/usr/bin/env bash
# Starts the real TWLZuvo on a virtual X display as a user would, waits for its main
# window by title, saves a screenshot into the build folder and ends the program.
# Under a window manager (openbox, when installed) it also checks that the window has a
# title bar.
# Usage: startup_xvfb_test.sh <bin folder> <stub folder> <screenshot.png> <screen grabber>
#        <window-manager wrapper>
set -euo pipefail
bin=$1 stubs=$2 shot=$3 grab=$4 wm=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/program" "$work/config/Tarnwillow Vesp Zuvo" "$work/run"
chmod 0700 "$work/run"
cp "$bin/TWLZuvo" "$work/program/TWLZuvo"
for lib in TWLRawEngine.so util.so; do
  if [ -f "$bin/$lib" ]; then cp "$bin/$lib" "$work/program/$lib"; else cp "$stubs/complete/$lib" "$work/program/$lib"; fi
done
# Not the first start: no question covers the window.
echo '<VespZuvo FirstStart="false" fmVBMain_Left="0" fmVBMain_Top="0" fmVBMain_Width="1000" fmVBMain_Height="700"/>' \
  > "$work/config/Tarnwillow Vesp Zuvo/VespZuvo.xml"

cat > "$work/inside.sh" <<'INNER'
set -u
work=$1 grab=$2 shot=$3
XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=xcb \
  "$work/program/TWLZuvo" >"$work/program.log" 2>&1 &
pid=$!
found=0
# Up to a minute for the window: a busy machine starts the program far slower than a quiet one.
for _ in $(seq 1 600); do
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  if xwininfo -root -tree 2>/dev/null | grep -q '"Tarnwillow Vesp Zuvo"'; then found=1; break; fi
  sleep 0.1
done
status=1
if [ "$found" = 1 ]; then
  sleep 1
  QT_QPA_PLATFORM=xcb "$grab" "$shot" && status=0
  if command -v openbox >/dev/null 2>&1; then
    # The frame the window manager drew: its top edge is the title bar.
    extents=$(xprop -name "Tarnwillow Vesp Zuvo" _NET_FRAME_EXTENTS 2>/dev/null || true)
    top=$(echo "$extents" | sed -n 's/.*= *[0-9]*, *[0-9]*, *\([0-9]*\),.*/\1/p')
    echo "frame: $extents"
    if [ -z "$top" ] || [ "$top" -lt 10 ]; then echo "no title bar"; status=1; fi
  fi
fi
kill "$pid" 2>/dev/null
for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -9 "$pid" 2>/dev/null || true
[ "$found" = 1 ] || { echo "no window titled 'Tarnwillow Vesp Zuvo' appeared"; cat "$work/program.log"; }
exit $status
INNER
if [ -n "$wm" ]; then
  timeout 240 xvfb-run -a -s "-screen 0 1280x800x24" bash "$wm" bash "$work/inside.sh" "$work" "$grab" "$shot"
else
  timeout 240 xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/inside.sh" "$work" "$grab" "$shot"
fi
test -s "$shot"
echo "screenshot: $shot"
