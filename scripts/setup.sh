#!/usr/bin/env bash
# Installs every Debian package listed in deps/*.txt that is missing, then runs the setup steps in
# scripts/setup.d/. Does nothing when everything is present. Further lists given as arguments
# (bash scripts/setup.sh bench/deps.txt) are installed as well.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

mapfile -t wanted < <(cat "$root"/deps/*.txt "$@" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi

for step in "$root"/scripts/setup.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
