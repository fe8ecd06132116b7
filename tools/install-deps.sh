#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local stack need,
# when they are missing. Uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libkainjow-mustache-dev libmariadb-dev libhiredis-dev libmosquitto-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mariadb-server mariadb-client redis-server redis-sentinel redis-tools mosquitto mosquitto-clients
  nodejs chromium fonts-noto-cjk poppler-utils
  dpkg-dev lintian systemd nginx wrk curl
  galera-4 rsync iproute2 nftables
  ${VELMORA_EXTRA_PACKAGES:-}
)
# tools/fuzz.sh only: the test command builds with g++ and needs no clang.
[ "${VELMORA_WITH_FUZZ:-0}" = 1 ] && packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_install() {
  echo "installing: $*"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
# Debian's nodejs comes without npm; other builds of the package bring their
# own, and Debian's npm would conflict with those.
command -v npm >/dev/null || apt_install npm
