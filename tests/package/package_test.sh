#!/usr/bin/env bash
# Builds the Debian package around the given service binary and inspects it
# without installing it: file list and modes, conffiles, control fields, the
# systemd unit (systemd-analyze verify), the shipped settings and lintian.
#
#   tests/package/package_test.sh BINARY
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
binary=$(realpath "$1")

work=$(mktemp -d /tmp/velmora-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

out=$(VELMORA_PACKAGE_BINARY=$binary tools/package.sh "$work/out" 2>"$work/package.log") ||
  { cat "$work/package.log" >&2; echo "FAIL: tools/package.sh failed" >&2; exit 1; }
deb=$(printf '%s\n' "$out" | tail -n 1)
version=$("$binary" --version)
[ "$deb" = "$work/out/velmora_${version}_amd64.deb" ] || fail "last line is '$deb'"
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }

# Files, modes and links.
dpkg-deb -c "$deb" | awk '{ $3 = $4 = $5 = ""; print }' | sed 's/  */ /g' >"$work/list"
while read -r mode path; do
  grep -qxF -- "$mode root/root $path" "$work/list" || fail "file list lacks '$mode $path'"
done <<'LIST'
-rwxr-xr-x ./usr/bin/velmora
-rw-r----- ./etc/velmora/app.conf
-rw-r--r-- ./etc/default/velmora
-rw-r--r-- ./lib/systemd/system/velmora.service
-rw-r--r-- ./usr/share/velmora/views/login.html
-rw-r--r-- ./usr/share/velmora/views/index.html
-rw-r--r-- ./usr/share/velmora/views/home.html
-rw-r--r-- ./usr/share/velmora/views/Data/DataList.html
-rw-r--r-- ./usr/share/doc/velmora/copyright
-rw-r--r-- ./usr/share/man/man1/velmora.1.gz
lrwxrwxrwx ./var/lib/velmora/conf -> /etc/velmora
lrwxrwxrwx ./var/lib/velmora/views -> /usr/share/velmora/views
lrwxrwxrwx ./var/lib/velmora/static -> /usr/share/velmora/static
LIST
static_count=$(find static -type f | wc -l)
packed_static=$(grep -c '^-[^ ]* root/root ./usr/share/velmora/static/' "$work/list")
[ "$static_count" -eq "$packed_static" ] || fail "static: $packed_static of $static_count files"
if grep -q -e '\.git' -e 'conf/app.conf' "$work/list"; then fail "stray files packed"; fi

# Control data.
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = $'/etc/velmora/app.conf\n/etc/default/velmora' ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
for field in "Package: velmora" "Version: $version" "Architecture: amd64"; do
  grep -qxF "$field" "$work/control/control" || fail "control lacks '$field'"
done
for dep in adduser libmariadb3 libhiredis libmosquitto1 libboost-json; do
  grep -q "^Depends:.*$dep" "$work/control/control" || fail "Depends lacks $dep"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst makes no system user"
grep -q 'chmod 640 /etc/velmora/app.conf' "$work/control/postinst" || fail "postinst mode"
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" || fail "$script does not parse"
done

# The unit: hardened, draining within its stop time, and accepted by systemd.
dpkg-deb -x "$deb" "$work/root"
unit=$work/root/lib/systemd/system/velmora.service
while read -r line; do
  grep -qxF -- "$line" "$unit" || fail "unit lacks '$line'"
done <<'UNIT'
ExecStart=/usr/bin/velmora
WorkingDirectory=/var/lib/velmora
User=velmora
ProtectSystem=strict
NoNewPrivileges=yes
PrivateTmp=yes
ProtectHome=yes
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
CapabilityBoundingSet=
Restart=on-failure
KillSignal=SIGTERM
UNIT
stop=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
drain=$(sed -n 's/^ShutdownDrainSeconds *= *//p' "$work/root/etc/velmora/app.conf")
if [ -z "$stop" ] || [ -z "$drain" ] || ! [ "$stop" -gt "$drain" ]; then
  fail "TimeoutStopSec '$stop' does not cover ShutdownDrainSeconds '$drain'"
fi
# verify wants the binary where ExecStart names it: point it at the unpacked one.
mkdir -p "$work/unit"
sed "s|/usr/bin/velmora|$work/root/usr/bin/velmora|g" "$unit" >"$work/unit/velmora.service"
verify=$(systemd-analyze verify "$work/unit/velmora.service" 2>&1) || fail "systemd-analyze: $verify"
[ -z "$verify" ] || fail "systemd-analyze: $verify"

# The shipped settings pass the service's own check once the secrets are given.
mkdir -p "$work/run"
ln -s "$work/root/etc/velmora" "$work/run/conf"
(cd "$work/run" && VELMORA_MYSQL_PASSWORD=x VELMORA_MQTT_PASSWORD=y "$binary" --check-config \
  >"$work/check.out" 2>"$work/check.err") || fail "packaged app.conf: $(cat "$work/check.err")"
grep -qxF "OpsAddress = 127.0.0.1:9464" "$work/check.out" || fail "packaged OpsAddress"
(cd "$work/run" && env -u VELMORA_MYSQL_PASSWORD -u VELMORA_MQTT_PASSWORD "$binary" --check-config \
  >/dev/null 2>"$work/check.err") && fail "unset secrets pass the check"
grep -q 'VELMORA_MYSQL_PASSWORD' "$work/check.err" || fail "check names no unset variable"

# lintian: warnings are tolerated, errors are not.
lintian --no-tag-display-limit "$deb" >"$work/lintian" 2>/dev/null
if grep -q '^E:' "$work/lintian"; then fail "lintian: $(grep '^E:' "$work/lintian")"; fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package ok: $deb"
