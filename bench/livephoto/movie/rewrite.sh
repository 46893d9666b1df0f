#!/usr/bin/env bash
# Builds with the benchmarks and times the movie rewrite: bash bench/livephoto/movie/rewrite.sh [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=${LUMO_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" -DLUMO_BENCH=ON >/dev/null
exec "$build/bench/livephoto/movie/movie-rewrite-bench" "$@"
