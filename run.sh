#!/usr/bin/env bash
# Builds restdesk (Release) and starts it: the window when a display is there, otherwise
# the server alone (--headless). Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only the program, its data and its generated proxy; ./test.sh builds everything.
cmake --build "$BUILD_DIR" -j"$(nproc)" --target restdesk
# The window needs a display; without one the server runs headless (stop it with Ctrl+C).
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  exec "$BUILD_DIR/bin/restdesk" "$@"
fi
exec "$BUILD_DIR/bin/restdesk" --headless "$@"
