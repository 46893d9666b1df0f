#!/usr/bin/env bash
# Runs a command on a display and a D-Bus session: a virtual X display when there is none, a
# private session bus when there is none. Drops the bus and portal chatter from standard error.
set -euo pipefail
run=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1280x900x24" "${run[@]}")
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  run=(dbus-run-session -- "${run[@]}")
fi
"${run[@]}" 2> >(grep -v -e dbus-daemon -e portal -e pw.conf -e PipeWire >&2)
