#!/usr/bin/env bash
# One-time set-up on a fresh Debian 12 machine: installs every dependency,
# builds and installs tessivorn, and runs the example model fit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
MAKEFLAGS=${MAKEFLAGS:--j2} R CMD INSTALL .
Rscript inst/examples/main.R
