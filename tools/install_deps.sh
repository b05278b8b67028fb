#!/usr/bin/env bash
# Installs the system and R dependencies: R with its headers and the
# Debian-packaged R packages through apt (the core's dependencies, the peers
# and the packages users run after a fit), then with install.packages() from
# the default repository the packages Debian does not ship: trustOptim and
# RCppAD (required), fmesher, marginaleffects, reformulas (which the newer
# insight that marginaleffects brings needs) and tweedie (suggested: their
# tests skip when one cannot be installed). DHARMa is not installable on R 4.2:
# it needs qgam, whose current release needs mgcv >= 1.9, which needs R >= 4.4,
# and the repository serves no archive of older qgam releases here; its
# tests skip. Idempotent.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
apt_pkgs="r-base-dev r-cran-rcpp r-cran-rcppeigen r-cran-matrix r-cran-testthat
  r-cran-callr r-cran-numderiv r-cran-lme4 r-cran-glmmtmb r-cran-nlme r-cran-sandwich
  r-cran-future r-cran-future.apply r-cran-progressr
  r-cran-tmb r-cran-mgcv r-cran-sf r-cran-sp r-cran-emmeans r-cran-broom.mixed r-cran-generics
  r-cran-insight r-cran-performance r-cran-ggeffects r-cran-knitr r-cran-rmarkdown pandoc
  r-cran-roxygen2 rsync"
missing=""
for pkg in $apt_pkgs; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
# Debian's R names no CRAN mirror ("@CRAN@"), where install.packages() in a
# script stops; take the first of R's own list of mirrors then.
$SUDO Rscript -e 'if (identical(unname(getOption("repos")["CRAN"]), "@CRAN@"))' \
  -e '  utils::chooseCRANmirror(graphics = FALSE, ind = 1, local.only = TRUE)' \
  -e 'required <- c("trustOptim", "RCppAD")' \
  -e 'suggested <- c("fmesher", "marginaleffects", "reformulas", "tweedie")' \
  -e 'for (p in c(required, suggested)) if (!requireNamespace(p, quietly = TRUE)) install.packages(p)' \
  -e 'missing <- required[!vapply(required, requireNamespace, NA, quietly = TRUE)]' \
  -e 'if (length(missing)) stop("could not install: ", paste(missing, collapse = ", "))'
