#!/usr/bin/env bash
# Builds restdesk (Release) and starts it: the window when a display is there, otherwise
# the server alone (--headless). Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

if [ ! -x "$BUILD_DIR/bin/restdesk" ]; then
  echo "run.sh: build finished; the restdesk program is not built yet."
  exit 0
fi
# The window needs a display; without one the server runs headless (stop it with Ctrl+C).
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  exec "$BUILD_DIR/bin/restdesk" "$@"
fi
exec "$BUILD_DIR/bin/restdesk" --headless "$@"
