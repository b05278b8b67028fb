#!/usr/bin/env bash
# Installs the system and R dependencies: R with its headers and the
# Debian-packaged R packages through apt, trustOptim and RCppAD with
# install.packages() from the default repository. Idempotent.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
apt_pkgs="r-base-dev r-cran-rcpp r-cran-rcppeigen r-cran-matrix r-cran-testthat
  r-cran-callr r-cran-numderiv r-cran-lme4 r-cran-glmmtmb r-cran-nlme r-cran-sandwich
  r-cran-future r-cran-future.apply r-cran-progressr"
missing=""
for pkg in $apt_pkgs; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
$SUDO Rscript -e 'for (p in c("trustOptim", "RCppAD")) if (!requireNamespace(p, quietly = TRUE)) install.packages(p)' \
  -e 'stopifnot(requireNamespace("trustOptim", quietly = TRUE), requireNamespace("RCppAD", quietly = TRUE))'
