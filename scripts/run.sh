#!/usr/bin/env bash
# Sets up, builds and starts the shell with the bundled page. Without a display it starts the shell
# on a virtual display (Xvfb) with a sample photo opened in the editor (as files given on the
# command line are: through the shell's import), saves a screenshot of the window once the editor
# shows it, prints the screenshot's path and exits.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LUMO_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
shell="$build/src/app/lumo"

# WebKit's sandbox cannot start for root inside a container.
if [ "$(id -u)" -eq 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$shell" "$@"
fi

shot=${LUMO_SCREENSHOT:-$build/lumo-screenshot.png}
rm -f "$shot"
echo "run: no display; starting the shell on a virtual display" >&2
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
session=()
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  session=(dbus-run-session --)
fi
# A free photo from Debian's scikit-image data (python3-skimage, in deps/).
sample=()
if [ "$#" -eq 0 ] && [ -f /usr/lib/python3/dist-packages/skimage/data/astronaut.png ]; then
  sample=(/usr/lib/python3/dist-packages/skimage/data/astronaut.png)
fi
log=$(mktemp)
if ! timeout 120 xvfb-run -a -s "-screen 0 1280x900x24" "${session[@]}" \
    "$shell" --screenshot="$shot" "$@" "${sample[@]}" >"$log" 2>&1 || [ ! -s "$shot" ]; then
  cat "$log" >&2
  rm -f "$log"
  echo "run: the shell did not produce a screenshot" >&2
  exit 1
fi
rm -f "$log"
echo "screenshot: $shot"
