#!/usr/bin/env bash
# Installs what the benchmarks need (scripts/setup.sh with bench/deps.txt), builds with the
# benchmarks and runs every one of them, each printing its figures and its ratio
# against its peer from the same run: bash bench/run.sh [NAME...]
# NAMEs: startup save cloud personmask liveexport live video still movie ensure-mov page photos (default:
# all, in that order).
# The machine's load is printed before each, since every figure depends on it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LUMO_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh" "$root/bench/deps.txt"
bash "$root/scripts/build.sh" -DLUMO_BENCH=ON -DLUMO_TESTS=ON >/dev/null
display=(bash "$root/bench/with-display.sh")

run() {
  local name=$1
  shift
  echo "== $name ($(uptime | sed 's/.*load average/load average/'))"
  "$@"
  echo
}

names=("$@")
[ ${#names[@]} -gt 0 ] || names=(startup save cloud personmask liveexport live video still movie ensure-mov page
  photos)
for name in "${names[@]}"; do
  case $name in
    startup) run startup "${display[@]}" "$build/bench/app/startup-bench" 15 ;;
    save) run save "${display[@]}" "$build/bench/save/save-bench" ;;
    cloud) run cloud "$build/bench/cloud/cloud_relay_bench" ;;
    personmask) run personmask "$build/bench/personmask/personmask_bench" --benchmark_repetitions=3 ;;
    liveexport) run liveexport "$build/bench/liveexport/liveexport-bench" ;;
    live) run live "${display[@]}" python3 "$root/bench/liveexport/live-export-bench.py" \
      "$build/src/app/lumo" "$build/src/app/page" "$build/src/tool/lumo-tool" 3 ;;
    video) run video "${display[@]}" python3 "$root/bench/liveexport/edited-video-bench.py" \
      "$build/src/app/lumo" "$build/src/app/page" 3 ;;
    still) run still "$build/bench/livephoto/still/livephoto-still-bench" ;;
    movie) run movie "$build/bench/livephoto/movie/movie-rewrite-bench" ;;
    ensure-mov) run ensure-mov "$build/bench/livephoto/movie/ensure-mov-bench" ;;
    page) run page "${display[@]}" python3 "$root/bench/page/page-bench.py" "$build/src/app/lumo" \
      "$build/src/app/page" ;;
    photos) run photos "${display[@]}" "$build/bench/photos/photo-library-bench" 10000 3 ;;
    *) echo "unknown benchmark: $name" >&2; exit 2 ;;
  esac
done
