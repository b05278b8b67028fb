#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds and installs
# the package from a clean copy into a private library, runs testthat.
# The last line printed is "N passed, N failed"; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh >/dev/null
src=$(bash tools/clean_copy.sh)
lib=$(mktemp -d)
trap 'rm -rf "$(dirname "$src")" "$lib"' EXIT
MAKEFLAGS=${MAKEFLAGS:--j2} R CMD INSTALL --no-test-load --library="$lib" "$src" >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; echo "0 passed, 1 failed"; exit 1; }
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/run_tests.R
