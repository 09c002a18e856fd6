#!/usr/bin/env bash
# Builds the Windows installer from the folder that the install step of build/windows filled
# (vantor.exe, vantor.toml, forms.toml, README.md, CHANGELOG.md, LICENSE, THIRD_PARTY_NOTICES.md).
# Usage: packaging/windows/make_msi.sh VERSION FOLDER OUTPUT.msi
# scripts/package.sh makes the release's .msi with it; tests/check_packages.py an older one, to
# check that the release upgrades it.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 VERSION FOLDER OUTPUT.msi" >&2; exit 2; }
version=$1
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
# wixl finds the File sources relative to its working directory.
(cd "$2" && wixl -a x64 -D Version="$version" -o "$out" "$here/vantor.wxs")
# What wixl cannot express (the PATH entry, a permanent configuration) is added to the
# database it wrote, one SQL statement at a time.
grep -v -e '^--' -e '^$' "$here/fixup.sql" | while IFS= read -r query; do
  msibuild "$out" -q "$query"
done
