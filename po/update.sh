#!/usr/bin/env bash
# Extracts the shell's texts into po/lumo.pot and merges them into every translation of
# po/LINGUAS. Run after changing texts; then translate what msgmerge marked new or fuzzy.
set -euo pipefail
po=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$po")
cd "$root"
mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.h' | xargs grep -l -E '\btr(Noop)?\("' | sort)
xgettext --from-code=UTF-8 --language=C++ --keyword=tr --keyword=trNoop --add-comments=TRANSLATORS: \
  --package-name=lumo --msgid-bugs-address=maintainers@lumo.invalid --sort-by-file \
  -o "$po/lumo.pot" "${sources[@]}"
sed -i "s/charset=CHARSET/charset=UTF-8/" "$po/lumo.pot"
while read -r lang; do
  [ -n "$lang" ] || continue
  msgmerge --quiet --update --backup=none --no-fuzzy-matching "$po/$lang.po" "$po/lumo.pot"
done <"$po/LINGUAS"
