#!/usr/bin/env bash
# Installs what is missing, builds the test build (ASan+UBSan, -Werror),
# starts the local MariaDB/Redis/Mosquitto stack once and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

VELMORA_EXTRA_PACKAGES="chromium" tools/install-deps.sh

build=${VELMORA_TEST_BUILD:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON -DVELMORA_TESTS=ON
cmake --build "$build" -j"$(nproc)"

stack_dir=$(mktemp -d /tmp/velmora-test-stack.XXXXXX)
cleanup() { tools/stack.sh stop "$stack_dir" || true; rm -rf "$stack_dir"; }
trap cleanup EXIT
tools/stack.sh start "$stack_dir"
set -a
# shellcheck disable=SC1091
. "$stack_dir/env"
set +a

export TZ=Asia/Shanghai
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
