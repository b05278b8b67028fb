# Cost of a whole tessivorn() fit of the example model of inst/examples/main.R
# (Poisson, 20,000 observations, 1,000 random intercepts, 3 fixed effects) at
# 1 and 2 threads: elapsed time, number of Laplace evaluations (outer search,
# Hessian for the preconditioner and for the covariance), outer iterations.
# Usage: Rscript bench/tessivorn_fit.R
suppressPackageStartupMessages(library(tessivorn))

set.seed(20261213)
n_obs <- 20000; n_groups <- 1000
d <- data.frame(group = factor(rep(seq_len(n_groups), length.out = n_obs)),
                x1 = rnorm(n_obs), x2 = runif(n_obs, -1, 1))
d$y <- rpois(n_obs, exp(0.5 - 0.3 * d$x1 + 0.2 * d$x2 +
                          rnorm(n_groups, sd = 0.6)[d$group]))

for (threads in 1:2) {
  elapsed <- system.time(
    fit <- tessivorn(y ~ x1 + x2 + (1 | group), data = d, family = poisson,
                     control = tessivorn_control(threads = threads))
  )[["elapsed"]]
  cat(sprintf("%d thread(s): %.1f s, %d Laplace evaluations, %d outer iterations, log lik %.6f\n",
              threads, elapsed, fit$evaluations, fit$optimizer$iterations, fit$log_lik))
}
