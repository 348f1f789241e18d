#!/usr/bin/env bash
# Installs dependencies, builds the program and starts it. Without a display it
# starts under a virtual X server (Xvfb), so it also runs on a headless machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target q7lumenharbour-mekron-tavro-ascendara
program=build/q7lumenharbour-mekron-tavro-ascendara
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display found: starting under Xvfb"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$program" "$@"
fi
exec "$program" "$@"
