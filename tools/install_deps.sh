#!/usr/bin/env bash
# Installs the system and R dependencies (apt for R, its headers and the
# Debian-packaged R packages; CRAN for trustOptim and RCppAD). Idempotent.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
need_apt=0
for pkg in r-base-dev r-cran-rcpp r-cran-rcppeigen r-cran-testthat r-cran-matrix; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt=1
done
if [ "$need_apt" = 1 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
    r-base-dev r-cran-rcpp r-cran-rcppeigen r-cran-testthat r-cran-matrix
fi
$SUDO Rscript -e 'for (p in c("trustOptim", "RCppAD")) if (!requireNamespace(p, quietly = TRUE)) install.packages(p)' \
  -e 'stopifnot(requireNamespace("trustOptim", quietly = TRUE), requireNamespace("RCppAD", quietly = TRUE))'
