# Cost of a whole tessivorn() fit of the example model of inst/examples/main.R
# (Poisson, 20,000 observations, 1,000 random intercepts, 3 fixed effects) at
# 1 and 2 threads: elapsed time, number of Laplace evaluations (outer search,
# Hessian for the preconditioner and for the covariance), outer iterations.
# Usage: Rscript bench/tessivorn_fit.R
suppressPackageStartupMessages(library(tessivorn))

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
source(file.path(dirname(script), "example_data.R"))
d <- example_poisson_data()

for (threads in 1:2) {
  elapsed <- system.time(
    fit <- tessivorn(y ~ x1 + x2 + (1 | group), data = d, family = poisson,
                     control = tessivorn_control(threads = threads))
  )[["elapsed"]]
  cat(sprintf("%d thread(s): %.1f s, %d Laplace evaluations, %d outer iterations, log lik %.6f\n",
              threads, elapsed, fit$evaluations, fit$optimizer$iterations, fit$log_lik))
}
