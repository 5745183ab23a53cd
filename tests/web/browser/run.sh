#!/usr/bin/env bash
# Runs the browser checks: installs the pinned browser driver from
# web/package-lock.json into the build directory (once per lock file; it
# downloads no browser), then runs every check in one Debian Chromium.
# Usage: run.sh SOURCE_DIR BUILD_DIR [check-name ...]
set -euo pipefail
src=$1
build=$2
shift 2
node_dir=$build/web-node
stamp=$node_dir/.lock-sha256
want=$(sha256sum "$src/web/package-lock.json" | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
  rm -rf "$node_dir"
  mkdir -p "$node_dir"
  cp "$src/web/package.json" "$src/web/package-lock.json" "$node_dir/"
  # Only the driver: the UI's own libraries are committed already.
  (cd "$node_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --silent)
  echo "$want" >"$stamp"
fi
export NODE_PATH=$node_dir/node_modules
exec node "$src/tests/web/browser/run.mjs" --build "$build" --src "$src" "$@"
