#!/usr/bin/env bash
# Builds with the benchmarks and measures saving: bash bench/save/save.sh [ROUNDS [CHUNKS]]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${LUMO_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" -DLUMO_BENCH=ON >/dev/null
run=("$build/bench/save/save-bench" "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1280x900x24" "${run[@]}")
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  run=(dbus-run-session -- "${run[@]}")
fi
"${run[@]}" 2> >(grep -v -e dbus-daemon -e portal -e pw.conf -e PipeWire >&2)
