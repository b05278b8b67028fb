#!/usr/bin/env bash
# Runs the whole test suite from a clean checkout: installs what is missing,
# builds and installs the package into a private library, runs testthat.
# The last line printed is "N passed, N failed"; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh >/dev/null
lib=$(mktemp -d)
MAKEFLAGS=${MAKEFLAGS:--j2} R CMD INSTALL --no-test-load --library="$lib" . >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; echo "0 passed, 1 failed"; exit 1; }
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/run_tests.R
