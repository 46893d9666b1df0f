#!/usr/bin/env bash
# Sets up, builds and starts the shell with the bundled page.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LUMO_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
exec "$build/src/app/lumo" "$@"
