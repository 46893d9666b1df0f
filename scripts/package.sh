#!/usr/bin/env bash
# Builds the Debian package: sets up, builds a release in build-package/ (or $LUMO_PACKAGE_DIR)
# and runs CPack there. Prints the package's path; install it with `apt install ./lumo_*.deb`.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LUMO_PACKAGE_DIR:-$root/build-package}
bash "$root/scripts/setup.sh"
# Debian's hardening flags, as a Debian build of the package would use.
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS
LUMO_BUILD_DIR="$build" bash "$root/scripts/build.sh" -DLUMO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/lumo_*.deb
