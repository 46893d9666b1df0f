#!/usr/bin/env bash
# Builds and measures the editor page: bash bench/page/page.sh (Chromium, the export's peer, is
# Debian's chromium package; without it the export has no ratio).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${LUMO_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" >/dev/null
exec bash "$root/bench/with-display.sh" python3 "$root/bench/page/page-bench.py" \
  "$build/src/app/lumo" "$build/src/app/page"
