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
rsync -a --delete --exclude '.git' --exclude '*.o' --exclude '*.so' "$root"/ "$build"/
# Objects of an earlier build may predate changed headers (make does not
# track headers, and --exclude keeps them from --delete): every object is
# rebuilt, which ccache makes cheap for unchanged sources.
find "$build/src" \( -name '*.o' -o -name '*.so' \) -delete
MAKEFLAGS=${MAKEFLAGS:--j2} R CMD INSTALL --no-docs --no-html --no-test-load --library="$lib" "$build"
echo "installed into $lib"
