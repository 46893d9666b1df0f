#!/usr/bin/env bash
# Sets up, builds and runs every test (unit and end-to-end). End-to-end tests need a display: without
# one they run on a virtual X display, inside their own D-Bus session.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LUMO_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" -DLUMO_TESTS=ON
run=(ctest --test-dir "$build" --output-on-failure -j "${LUMO_TEST_JOBS:-$(nproc)}" "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1280x900x24" "${run[@]}")
fi
exec dbus-run-session -- "${run[@]}"
