#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local stack need,
# when they are missing. Uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libkainjow-mustache-dev libmariadb-dev libhiredis-dev libmosquitto-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mariadb-server mariadb-client redis-server redis-tools mosquitto mosquitto-clients
  dpkg-dev lintian systemd nginx wrk curl
  ${VELMORA_EXTRA_PACKAGES:-}
)
# tools/fuzz.sh only: the test command builds with g++ and needs no clang.
[ "${VELMORA_WITH_FUZZ:-0}" = 1 ] && packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
