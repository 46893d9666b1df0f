#!/usr/bin/env bash
# Builds with the benchmarks and measures saving: bash bench/save/save.sh [ROUNDS [CHUNKS [paced]]]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${LUMO_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" -DLUMO_BENCH=ON >/dev/null
exec bash "$root/bench/with-display.sh" "$build/bench/save/save-bench" "$@"
