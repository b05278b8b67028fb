#!/usr/bin/env bash
# Syntax-checks translation units with the package's include paths and flags.
# Usage: tools/check_tu.sh src/terms/poisson_obs.cpp [more.cpp ...]  (files under src/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
inc() { Rscript -e "cat(system.file('include', package = '$1'))"; }
flags="-std=gnu++17 -fopenmp -I/usr/share/R/include -I$root/inst/include -I$root/src \
  -I$(inc Rcpp) -I$(inc RcppEigen) -I$(inc RCppAD) -I$(inc trustOptim) -Wall -Wno-ignored-attributes"
for f in "$@"; do
  (cd "$(dirname "$f")" && ccache g++ $flags -fsyntax-only "$(basename "$f")") && echo "ok: $f"
done
