#!/usr/bin/env bash
# The graphical run at rest: start to window, wake-ups and CPU with the window shown and hidden,
# resident memory of the program and of WebKit's helpers. Under Xvfb with a private session bus,
# openbox and a tray host of its own.   bench/idle.sh [seconds per phase, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
exe="${ZT_EXE:-build/zentrill}"
[ -x "$exe" ] || { echo "build first: bash scripts/build (or set ZT_EXE)" >&2; exit 1; }
exec /usr/bin/python3 bench/idle.py "$exe" "${1:-60}"
