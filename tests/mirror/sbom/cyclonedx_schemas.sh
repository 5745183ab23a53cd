#!/usr/bin/env bash
# Installs the CycloneDX XML schemas (bom-1.0 to bom-1.7, as shipped in a
# pinned npm package) into a cache folder: cyclonedx_schemas.sh CACHE_DIR.
# Does nothing when they are already there.
set -euo pipefail
cache=${1:?usage: cyclonedx_schemas.sh CACHE_DIR}
library=10.3.0
stamp="$cache/.installed-cyclonedx-library-$library"
[ -f "$stamp" ] && exit 0
mkdir -p "$cache"
# Test programs start in parallel; one installs, the others wait for it.
exec 9>"$cache/.lock"
flock 9
[ -f "$stamp" ] && exit 0
# Only the schema files are used: no install scripts run.
npm install --prefix "$cache" --no-audit --no-fund --ignore-scripts --loglevel=error \
  "@cyclonedx/cyclonedx-library@$library" >&2
touch "$stamp"
