#!/usr/bin/env bash
# Saves a screenshot of the shell's window on a virtual display (Xvfb): the editor with FILEs (the
# sample photo when none are given) opened through the shell's import, as files on the command
# line are. With light or dark, the desktop prefers that style, and the shell runs on a session bus
# and in XDG folders of its own, so the picture depends on nothing of the person's.
# Usage: screenshot.sh SHELL OUTPUT.png [light|dark|-] [FILE...]
set -euo pipefail
shell=$1
shot=$2
scheme=${3:--}
shift $(($# < 3 ? $# : 3))

# WebKit's sandbox cannot start for root inside a container.
if [ "$(id -u)" -eq 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
session=()
if [ "$scheme" != "-" ]; then
  export GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/cache" XDG_STATE_HOME="$work/state" TMPDIR="$work"
  mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
  printf "[org/gnome/desktop/interface]\ncolor-scheme='prefer-%s'\n" "$scheme" \
    >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
  session=(dbus-run-session --)
elif [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  session=(dbus-run-session --)
fi
# A free photo from Debian's scikit-image data (python3-skimage, in deps/).
files=("$@")
if [ "${#files[@]}" -eq 0 ] && [ -f /usr/lib/python3/dist-packages/skimage/data/astronaut.png ]; then
  files=(/usr/lib/python3/dist-packages/skimage/data/astronaut.png)
fi
rm -f "$shot"
log="$work/log"
if ! timeout 120 xvfb-run -a -s "-screen 0 1280x900x24" "${session[@]}" \
    "$shell" --screenshot="$shot" "${files[@]}" >"$log" 2>&1 || [ ! -s "$shot" ]; then
  cat "$log" >&2
  echo "screenshot: the shell did not produce a screenshot" >&2
  exit 1
fi
