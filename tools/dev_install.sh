#!/usr/bin/env bash
# Developer build: copies the working tree to a private build directory and
# installs it into a private library, so several people can build at once.
# Usage: tools/dev_install.sh <name>   -> installs into /tmp/tsv-lib-<name>
set -euo pipefail
name=${1:-dev}
root=$(cd "$(dirname "$0")/.." && pwd)
build=/tmp/tsv-build-$name
lib=/tmp/tsv-lib-$name
mkdir -p "$build" "$lib"
rsync -a --delete --delete-excluded --exclude '.git' --exclude '*.o' --exclude '*.so' "$root"/ "$build"/
MAKEFLAGS=${MAKEFLAGS:--j2} R CMD INSTALL --no-docs --no-html --no-test-load --library="$lib" "$build"
echo "installed into $lib"
