#!/usr/bin/env bash
# One-time set-up on a fresh Debian machine: installs every dependency,
# builds and installs tessivorn (from a clean copy of the tree), and runs the
# main example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
src=$(bash tools/clean_copy.sh)
trap 'rm -rf "$(dirname "$src")"' EXIT
MAKEFLAGS=${MAKEFLAGS:--j2} R CMD INSTALL "$src"
Rscript inst/examples/main.R
