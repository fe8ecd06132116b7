#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, own tree build/fuzz) and
# runs each for SECONDS (default 60) from its seed corpus fuzz/corpus/<target>/,
# then prints runs and findings per target in one table. New corpus entries,
# logs and crash inputs go to build/fuzz/runs/<target>/. Not part of the test
# command; exits non-zero when any target found something.
#   tools/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    f=${f##*/}
    targets+=("${f%_fuzz.cpp}")
  done
fi

VELMORA_WITH_FUZZ=1 tools/install-deps.sh

build=${VELMORA_FUZZ_BUILD:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_SANITIZE=ON -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j"${VELMORA_FUZZ_JOBS:-8}" --target "${targets[@]/#/fuzz_}"

rows=()
found=0
for t in "${targets[@]}"; do
  dir=$build/runs/$t
  mkdir -p "$dir/corpus"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*
  # A finding stops the run with a non-zero status; the table tells.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$dir/" "$dir/corpus" "fuzz/corpus/$t" >"$dir/log" 2>&1 || true
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$dir/log")
  execs=$(awk '/stat::average_exec_per_sec/ {print $2}' "$dir/log")
  findings=$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  [ "$findings" -eq 0 ] || found=1
  rows+=("$(printf '%-16s %12s %10s %9s  %s' "$t" "${runs:-?}" "${execs:-?}" "$findings" "$dir")")
done

printf '%-16s %12s %10s %9s  %s\n' target runs exec/s findings output
printf '%s\n' "${rows[@]}"
exit $found
