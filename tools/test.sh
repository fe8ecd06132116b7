#!/usr/bin/env bash
# Installs what is missing, builds the test build (ASan+UBSan, -Werror),
# starts the local MariaDB/Redis/Mosquitto stack once and runs every test.
#   tools/test.sh [ctest args]          the test build, every label
#   tools/test.sh --tsan [ctest args]   a ThreadSanitizer build (build/tsan),
#                                       unit, http and integration labels
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=0
if [ "${1:-}" = "--tsan" ]; then
  tsan=1
  shift
fi

if [ $tsan -eq 1 ]; then
  tools/install-deps.sh
  build=${VELMORA_TSAN_BUILD:-build/tsan}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVELMORA_SANITIZE=OFF -DVELMORA_TSAN=ON -DVELMORA_WERROR=ON -DVELMORA_TESTS=ON
  # Any report fails the test that made it (exit status 66).
  export TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
  labels=(-L 'unit|http|integration')
else
  VELMORA_EXTRA_PACKAGES="chromium" tools/install-deps.sh
  build=${VELMORA_TEST_BUILD:-build/test}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON -DVELMORA_TESTS=ON
  labels=()
fi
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
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "${labels[@]}" "$@"
