#!/usr/bin/env bash
# One-time set-up on a fresh Debian machine: installs every dependency,
# builds tessivorn's source package from a clean copy of the tree (R CMD
# build renders the vignette, which an install from the tree leaves out, so
# vignette("tessivorn") works), installs it, and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
src=$(bash tools/clean_copy.sh)
work=$(dirname "$src")
trap 'rm -rf "$work"' EXIT
export MAKEFLAGS=${MAKEFLAGS:--j2}
(cd "$work" && R CMD build tessivorn)
R CMD INSTALL "$work"/tessivorn_*.tar.gz
Rscript inst/examples/main.R
