#!/usr/bin/env bash
# Builds the Debian package of the service: a release binary in /usr/bin,
# views and static in /usr/share/velmora, /etc/velmora/app.conf and
# /etc/default/velmora (the passwords) as conffiles (mode 640, group velmora
# set by postinst), a hardened Type=notify systemd unit, and /var/lib/velmora
# as the working directory with links to all three. Installs the build
# packages first when they are missing (tools/install-deps.sh).
#
#   tools/package.sh [OUTDIR]   (default build/package); prints the .deb's path last
#
# VELMORA_PACKAGE_BINARY=path packs that binary instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

out=${1:-build/package}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Standard output carries the package's path only.
tools/install-deps.sh >&2

binary=${VELMORA_PACKAGE_BINARY:-}
if [ -z "$binary" ]; then
  build=build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DVELMORA_TESTS=OFF -DVELMORA_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target velmora >&2
  binary=$build/velmora
fi
[ -x "$binary" ] || { echo "package: no binary at $binary" >&2; exit 1; }

version=$("$binary" --version)
[[ $version =~ ^[0-9][0-9A-Za-z.+~-]*$ ]] || { echo "package: bad version '$version'" >&2; exit 1; }
arch=$(dpkg --print-architecture)

stage=$(mktemp -d "$out/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
pkg=$stage/root
install -d -m 755 "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/share/velmora" \
  "$pkg/usr/share/doc/velmora/examples" "$pkg/usr/share/man/man1" "$pkg/lib/systemd/system" "$pkg/etc/velmora" \
  "$pkg/etc/default" "$pkg/var/lib/velmora"

install -m 755 "$binary" "$pkg/usr/bin/velmora"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/velmora"
cp -r views static "$pkg/usr/share/velmora/"
find "$pkg/usr/share/velmora" -type d -exec chmod 755 {} +
find "$pkg/usr/share/velmora" -type f -exec chmod 644 {} +

install -m 640 packaging/app.conf "$pkg/etc/velmora/app.conf"
# The passwords: root and the service's group only (postinst sets the group,
# which does not exist before it runs).
install -m 640 packaging/default "$pkg/etc/default/velmora"
install -m 644 packaging/velmora.service "$pkg/lib/systemd/system/velmora.service"
ln -s /etc/velmora "$pkg/var/lib/velmora/conf"
ln -s /usr/share/velmora/views "$pkg/var/lib/velmora/views"
ln -s /usr/share/velmora/static "$pkg/var/lib/velmora/static"

gzip -9n <packaging/velmora.1 >"$pkg/usr/share/man/man1/velmora.1.gz"
chmod 644 "$pkg/usr/share/man/man1/velmora.1.gz"
install -m 644 packaging/copyright "$pkg/usr/share/doc/velmora/copyright"
install -m 644 README.md "$pkg/usr/share/doc/velmora/README.md"
install -m 644 docs/deployment.md "$pkg/usr/share/doc/velmora/deployment.md"
install -m 644 packaging/nginx-site.conf "$pkg/usr/share/doc/velmora/examples/nginx-site.conf"
{
  echo "velmora ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- Velmora maintainers <ops@velmora.example.org>  $(date -R -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n >"$pkg/usr/share/doc/velmora/changelog.gz"
chmod 644 "$pkg/usr/share/doc/velmora/changelog.gz"

printf '%s\n' /etc/velmora/app.conf /etc/default/velmora >"$pkg/DEBIAN/conffiles"
for script in postinst prerm postrm; do install -m 755 "packaging/$script" "$pkg/DEBIAN/$script"; done

# Shared-library dependencies as the binary links them.
mkdir -p "$stage/shlibs/debian"
printf 'Source: velmora\n\nPackage: velmora\nArchitecture: any\n' >"$stage/shlibs/debian/control"
depends=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$pkg/usr/bin/velmora" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" packaging/control >"$pkg/DEBIAN/control"

deb=$out/velmora_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >&2
cd "$root_dir"
echo "$deb"
