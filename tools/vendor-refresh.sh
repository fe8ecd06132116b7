#!/usr/bin/env bash
# Refreshes the vendored chart library under static/vendor/uplot/ from npm at
# the pinned version. The pages load it without a build step.
set -euo pipefail
cd "$(dirname "$0")/.."

version=1.6.32
dest=static/vendor/uplot

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "uplot@$version" >/dev/null && tar -xzf "uplot-$version.tgz")

mkdir -p "$dest"
cp "$tmp/package/dist/uPlot.iife.min.js" "$tmp/package/dist/uPlot.min.css" "$tmp/package/LICENSE" "$dest/"
echo "$version" >"$dest/VERSION"
echo "uplot $version -> $dest"
