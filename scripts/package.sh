#!/usr/bin/env bash
# Builds the release packages into dist/:
#   vantor-<version>-windows-x86_64.zip   vantor.exe (static), vantor.toml, forms.toml, README,
#                                         CHANGELOG, LICENSE, notices
#   vantor-<version>-windows-x86_64.msi   the same files installed: the program and the documents
#                                         (forms.toml too) under Program Files (on the system
#                                         PATH), the configuration under ProgramData, the service
#                                         vantor registered (manual start)
#   vantor_<version>_<arch>.deb           /usr/bin/vantor, vantor(1), docs and both examples in
#                                         /usr/share/doc/vantor, /etc/vantor/vantor.toml and
#                                         vantor.service (installed, not enabled)
#   SHA256SUMS
# Usage: scripts/package.sh [--no-build]   (--no-build: package build/release and build/windows
# as they are, as scripts/test.sh does after building them)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --no-build ]; then
  scripts/setup.sh package
  cmake --preset release -DVANTOR_BUILD_TESTS=OFF >/dev/null
  cmake --build --preset release -j "$(nproc)" --target vantor man_page
  cmake --preset windows -DVANTOR_BUILD_TESTS=OFF >/dev/null
  cmake --build --preset windows -j "$(nproc)" --target vantor
fi

version=$(sed -n 's/^project(vantor VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rm -rf dist
mkdir -p dist

# The zip holds one folder, so that unpacking it puts nothing loose beside it.
zip_name=vantor-$version-windows-x86_64
cmake --install build/windows --prefix "$stage/$zip_name" --strip >/dev/null
(cd "$stage" && cmake -E tar cf "$OLDPWD/dist/$zip_name.zip" --format=zip "$zip_name")

# The installer holds the zip's files.
packaging/windows/make_msi.sh "$version" "$stage/$zip_name" "dist/$zip_name.msi"

# The .deb is laid out by hand around the same install rules; dpkg-deb packs it.
root=$stage/deb
DESTDIR=$root cmake --install build/release --prefix /usr --strip >/dev/null
doc=$root/usr/share/doc/vantor
gzip -9n "$root/usr/share/man/man1/vantor.1"
install -m 644 packaging/debian/copyright "$doc/copyright"
# A native package: its changelog is changelog.gz, made from CHANGELOG.md.
maintainer=$(sed -n 's/^Maintainer: //p' packaging/debian/control.in)
python3 packaging/debian/changelog.py CHANGELOG.md "$maintainer" | gzip -9n > "$doc/changelog.gz"
install -D -m 644 examples/vantor.toml "$root/etc/vantor/vantor.toml"
install -D -m 644 packaging/vantor.service "$root/lib/systemd/system/vantor.service"
mkdir -p "$root/DEBIAN"
install -m 755 packaging/debian/postinst packaging/debian/postrm "$root/DEBIAN/"
echo /etc/vantor/vantor.toml > "$root/DEBIAN/conffiles"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  packaging/debian/control.in > "$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
  sort -z | xargs -0 md5sum > DEBIAN/md5sums)
dpkg-deb --root-owner-group -Zxz --build "$root" "dist/vantor_${version}_${arch}.deb" >/dev/null

(cd dist && sha256sum -- *.zip *.msi *.deb > SHA256SUMS)
ls -l dist
