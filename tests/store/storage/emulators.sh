#!/usr/bin/env bash
# Installs the object-store emulators the storage conformance tests run
# against, pinned, into a cache folder: emulators.sh CACHE_DIR.
# Prints nothing and does nothing when they are already there.
set -euo pipefail
cache=${1:?usage: emulators.sh CACHE_DIR}
s3rver=3.7.1
azurite=3.35.0
stamp="$cache/.installed-s3rver-$s3rver-azurite-$azurite"
[ -f "$stamp" ] && exit 0
mkdir -p "$cache"
# Test programs start in parallel; one installs, the others wait for it.
exec 9>"$cache/.lock"
flock 9
[ -f "$stamp" ] && exit 0
npm install --prefix "$cache" --no-audit --no-fund --loglevel=error \
  "s3rver@$s3rver" "azurite@$azurite" >&2
touch "$stamp"
