#!/usr/bin/env bash
# One-time set-up on a fresh Debian machine: installs every dependency,
# builds and installs tessivorn (from a clean copy of the tree), and runs the
# main example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
MAKEFLAGS=${MAKEFLAGS:--j2} R CMD INSTALL "$(bash tools/clean_copy.sh)"
Rscript inst/examples/main.R
