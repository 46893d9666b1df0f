#!/usr/bin/env bash
# Sets up, builds and runs every test (unit and end-to-end). End-to-end tests need a display: without
# one they run on a virtual X display, inside their own D-Bus session.
# Then, unless LUMO_SANITIZE_RUN=0 or ctest arguments were given, the sanitizer run: a second build
# with AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/, or $LUMO_SANITIZE_BUILD_DIR)
# runs the unit tests, a chosen set of end-to-end tests, and every fuzz target for a short time
# from its corpus.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LUMO_BUILD_DIR:-$root/build}
jobs=${LUMO_TEST_JOBS:-$(nproc)}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" -DLUMO_TESTS=ON

session() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" "$@"
  else
    dbus-run-session -- "$@"
  fi
}

session ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
if [ "$#" -gt 0 ] || [ "${LUMO_SANITIZE_RUN:-1}" = 0 ]; then
  exit 0
fi

sanitized=${LUMO_SANITIZE_BUILD_DIR:-$root/build-sanitize}
LUMO_BUILD_DIR=$sanitized bash "$root/scripts/build.sh" -DLUMO_TESTS=ON -DLUMO_SANITIZE=ON \
  -DLUMO_FUZZ=ON -DLUMO_FUZZ_SECONDS="${LUMO_FUZZ_SECONDS:-15}"
# Unit tests with leak checking (tests/sanitizers/lsan.supp names what is not ours). Programs that
# run GTK (label "gtk") leak in modules the toolkit unloads at exit, whose stacks no suppression can
# name: those, and the end-to-end tests of what the sanitizers guard most (quitting mid-request, a
# decompression bomb through the bridge, the cloud relay's session, a save), run with every other
# check but that.
e2e='^(OfferE2E\.QuittingAtAnyPoint|MaskE2E\.|CloudE2E\.|SaveE2E\.)'
session ctest --test-dir "$sanitized" --output-on-failure -j "$jobs" -LE 'e2e|fuzz|gtk'
export ASAN_OPTIONS=detect_leaks=0 GSK_RENDERER=cairo
session ctest --test-dir "$sanitized" --output-on-failure -j "$jobs" -L gtk
session ctest --test-dir "$sanitized" --output-on-failure -j "$jobs" -R "$e2e"
unset ASAN_OPTIONS GSK_RENDERER
# Each fuzz target for LUMO_FUZZ_SECONDS (15) from its corpus.
session ctest --test-dir "$sanitized" --output-on-failure -j "$jobs" -L fuzz
