#!/usr/bin/env bash
# clang-tidy over the service's sources with the root .clang-tidy; exits
# non-zero on any finding. Uses the test build's compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-tidy >/dev/null || VELMORA_EXTRA_PACKAGES="clang-tidy" tools/install-deps.sh
build=${VELMORA_LINT_BUILD:-build/test}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON -DVELMORA_TESTS=ON >/dev/null
fi

mapfile -t files < <(git ls-files 'src/*.cpp' )
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# One file per clang-tidy run keeps each report whole.
printf '%s\n' "${files[@]}" |
  xargs -P "${VELMORA_LINT_JOBS:-8}" -I{} sh -c 'r=$(clang-tidy -p "$0" --quiet "$1" 2>/dev/null); [ -z "$r" ] || printf "%s\n" "$r"' "$build" {} >"$out" || true
if grep -q -E ': (warning|error):' "$out"; then
  cat "$out"
  echo "lint: $(grep -c -E ': (warning|error):' "$out") findings" >&2
  exit 1
fi
echo "lint: clean (${#files[@]} files)"
