#!/usr/bin/env bash
# Extracts the shell's texts into po/lumo.pot and merges them into every translation of
# po/LINGUAS; extracts the desktop entry's and the metainfo's texts into po/data/lumo-data.pot and
# merges them into po/data's translations. Run after changing texts; then translate what msgmerge
# marked new or fuzzy.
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

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
header=(--package-name=lumo --msgid-bugs-address=maintainers@lumo.invalid)
xgettext --from-code=UTF-8 "${header[@]}" --language=Desktop --keyword= --keyword=Name \
  --keyword=GenericName --keyword=Comment --keyword=Keywords -o "$data/desktop.pot" \
  data/org.lumo.Shell.desktop.in
# The rules for metainfo files (gettext's own, or AppStream's) do not match the template's name.
its=$(ls /usr/share/gettext/its/metainfo.its /usr/share/gettext-*/its/metainfo.its 2>/dev/null | head -1)
xgettext --from-code=UTF-8 "${header[@]}" --its="$its" -o "$data/metainfo.pot" \
  data/org.lumo.Shell.metainfo.xml.in
msgcat --use-first -o "$po/data/lumo-data.pot" "$data/desktop.pot" "$data/metainfo.pot"
sed -i "s/charset=CHARSET/charset=UTF-8/" "$po/data/lumo-data.pot"
while read -r lang; do
  [ -n "$lang" ] || continue
  msgmerge --quiet --update --backup=none --no-fuzzy-matching "$po/data/$lang.po" \
    "$po/data/lumo-data.pot"
done <"$po/data/LINGUAS"
