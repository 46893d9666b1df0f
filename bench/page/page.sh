#!/usr/bin/env bash
# Installs what it needs, builds and measures the editor page: bash bench/page/page.sh (Chromium,
# the peer of the export and of opening, is Debian's chromium package, listed in bench/deps.txt).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${LUMO_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh" "$root/bench/deps.txt"
bash "$root/scripts/build.sh" >/dev/null
exec bash "$root/bench/with-display.sh" python3 "$root/bench/page/page-bench.py" \
  "$build/src/app/lumo" "$build/src/app/page"
