#!/usr/bin/env bash
# Builds the Debian package around the given service binary and inspects it
# without installing it: file list and modes, conffiles, control fields, the
# maintainer scripts (run against stand-ins that record their calls), the
# systemd unit (systemd-analyze verify and security), the command line, the
# shipped settings and lintian.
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
-rw-r----- ./etc/default/velmora
-rw-r--r-- ./lib/systemd/system/velmora.service
-rw-r--r-- ./usr/share/velmora/views/login.html
-rw-r--r-- ./usr/share/velmora/views/index.html
-rw-r--r-- ./usr/share/velmora/views/home.html
-rw-r--r-- ./usr/share/velmora/views/Data/DataList.html
-rw-r--r-- ./usr/share/doc/velmora/copyright
-rw-r--r-- ./usr/share/doc/velmora/deployment.md
-rw-r--r-- ./usr/share/doc/velmora/examples/nginx-site.conf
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
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" || fail "$script does not parse"
done

# Maintainer scripts, run against stand-ins that record each call instead of
# changing the machine. A directory stands for a running systemd; getent knows
# the user when USER_EXISTS is set, dpkg-statoverride has an override for the
# file in STATOVERRIDE only, deb-systemd-helper finds the unit installed
# (INSTALLED) and enabled (ENABLED).
stubs=$work/stubs
mkdir -p "$stubs" "$work/systemd-running"
for tool in adduser deluser chown chmod systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$stubs/$tool"
done
cat >"$stubs/getent" <<'STUB'
#!/bin/sh
[ -n "$USER_EXISTS" ]
STUB
cat >"$stubs/dpkg-statoverride" <<'STUB'
#!/bin/sh
[ "$2" = "$STATOVERRIDE" ]
STUB
cat >"$stubs/deb-systemd-helper" <<'STUB'
#!/bin/sh
echo "deb-systemd-helper $*" >>"$CALLS"
case "$1 $2" in
  debian-installed*) [ -n "$INSTALLED" ] ;;
  "--quiet was-enabled") [ -n "$ENABLED" ] ;;
esac
STUB
chmod 755 "$stubs"/*
for script in postinst prerm postrm; do
  sed "s|/run/systemd/system|$work/systemd-running|g" "$work/control/$script" >"$work/$script"
done
# script and arguments | environment | calls made (+) and not made (-), ';' between
while IFS='|' read -r run env calls; do
  : >"$work/calls"
  # shellcheck disable=SC2086
  env PATH="$stubs:$PATH" CALLS="$work/calls" $env sh $run >/dev/null 2>&1 || fail "$run ($env) failed"
  IFS=';' read -ra expected <<<"$calls"
  for call in "${expected[@]}"; do
    call=${call# }
    case $call in
      +*) grep -qF -- "${call#+}" "$work/calls" || fail "$run ($env): no '${call#+}' in: $(tr '\n' ';' <"$work/calls")" ;;
      -*) grep -qF -- "${call#-}" "$work/calls" && fail "$run ($env): '${call#-}' in: $(tr '\n' ';' <"$work/calls")" ;;
    esac
  done
done <<CASES
$work/postinst configure|STATOVERRIDE=none|+adduser --system --group; +chown root:velmora /etc/default/velmora; +chmod 640 /etc/default/velmora; +chown root:velmora /etc/velmora/app.conf; +chmod 640 /etc/velmora/app.conf; +deb-systemd-helper update-state velmora.service; -enable; -deb-systemd-invoke; -systemctl start
$work/postinst configure 1.0|USER_EXISTS=1 INSTALLED=1 ENABLED=1 STATOVERRIDE=/etc/default/velmora|-adduser; -/etc/default/velmora; +chmod 640 /etc/velmora/app.conf; +deb-systemd-helper enable velmora.service; +deb-systemd-helper update-state velmora.service; +deb-systemd-invoke try-restart velmora.service
$work/postinst configure 1.0|USER_EXISTS=1 INSTALLED=1 STATOVERRIDE=none|-helper enable; +deb-systemd-invoke try-restart velmora.service
$work/prerm upgrade 2.0|STATOVERRIDE=none|-stop
$work/prerm remove|STATOVERRIDE=none|+deb-systemd-invoke stop velmora.service
$work/postrm remove|STATOVERRIDE=none|+deb-systemd-helper mask velmora.service; -purge
$work/postrm purge|USER_EXISTS=1 STATOVERRIDE=none|+deb-systemd-helper purge velmora.service; +deb-systemd-helper unmask velmora.service; +deluser --system velmora
CASES

# The unit: hardened, draining within its stop time, and accepted by systemd.
dpkg-deb -x "$deb" "$work/root"
unit=$work/root/lib/systemd/system/velmora.service
while read -r line; do
  grep -qxF -- "$line" "$unit" || fail "unit lacks '$line'"
done <<'UNIT'
Type=notify
ExecStart=/usr/bin/velmora
WorkingDirectory=/var/lib/velmora
User=velmora
ProtectSystem=strict
NoNewPrivileges=yes
PrivateTmp=yes
ProtectHome=yes
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
CapabilityBoundingSet=
SystemCallFilter=@system-service
MemoryDenyWriteExecute=yes
ProtectProc=invisible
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
# The exposure score (0 best, 10 worst) may not grow past 3.2.
security=$(systemd-analyze security --offline=yes --threshold=32 "$work/unit/velmora.service" 2>&1) ||
  fail "systemd-analyze security: $(printf '%s\n' "$security" | tail -n 1)"
printf '%s\n' "$security" | grep 'Overall exposure level' >&2

# The command line: help on standard output, a wrong argument on standard error.
"$binary" --help >"$work/help.out" 2>"$work/help.err"
status=$?
[ "$status" -eq 0 ] || fail "--help exits $status"
grep -q '^usage: velmora' "$work/help.out" || fail "--help prints no usage on standard output"
[ ! -s "$work/help.err" ] || fail "--help writes to standard error: $(cat "$work/help.err")"
"$binary" --no-such-option >"$work/bad.out" 2>"$work/bad.err"
status=$?
[ "$status" -eq 64 ] || fail "an unknown option exits $status"
grep -q '^usage: velmora' "$work/bad.err" || fail "an unknown option prints no usage on standard error"
[ ! -s "$work/bad.out" ] || fail "an unknown option writes to standard output"


# The shipped settings pass the service's own check once the secrets are given.
mkdir -p "$work/run"
ln -s "$work/root/etc/velmora" "$work/run/conf"
(cd "$work/run" && VELMORA_MYSQL_PASSWORD=x VELMORA_MQTT_PASSWORD=y "$binary" --check-config \
  >"$work/check.out" 2>"$work/check.err") || fail "packaged app.conf: $(cat "$work/check.err")"
grep -qxF "OpsAddress = 127.0.0.1:9464" "$work/check.out" || fail "packaged OpsAddress"
(cd "$work/run" && env -u VELMORA_MYSQL_PASSWORD -u VELMORA_MQTT_PASSWORD "$binary" --check-config \
  >/dev/null 2>"$work/check.err") && fail "unset secrets pass the check"
grep -q 'VELMORA_MYSQL_PASSWORD' "$work/check.err" || fail "check names no unset variable"

# The manual names every setting the check knows and the exit statuses.
man_text=$(zcat "$work/root/usr/share/man/man1/velmora.1.gz")
for key in $(sed -n 's/^\([A-Za-z_]*\) = .*/\1/p' "$work/check.out"); do
  grep -q "^\.B $key\$" <<<"$man_text" || fail "the manual lacks the setting $key"
done
for section in OPTIONS SETTINGS "EXIT STATUS" ENVIRONMENT FILES; do
  grep -qx "\.SH $section" <<<"$man_text" || fail "the manual lacks $section"
done
grep -q 'VELMORA_RUNMODE\.app' <<<"$man_text" && fail "the manual names a file VELMORA_RUNMODE.app.conf"

# lintian: warnings are tolerated, errors are not.
lintian --no-tag-display-limit "$deb" >"$work/lintian" 2>/dev/null
if grep -q '^E:' "$work/lintian"; then fail "lintian: $(grep '^E:' "$work/lintian")"; fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package ok: $deb"
