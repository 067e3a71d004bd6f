#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the browser (under a virtual
# display when there is none). Without a browser build it runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
if [ -x build/bin/TWLZuvo ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec build/bin/TWLZuvo
  else
    exec xvfb-run -a build/bin/TWLZuvo
  fi
fi
exec bash scripts/bench.sh
