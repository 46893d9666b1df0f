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
echo "run: no display; starting the shell on a virtual display" >&2
bash "$root/scripts/screenshot.sh" "$shell" "$shot" - "$@"
echo "screenshot: $shot"
