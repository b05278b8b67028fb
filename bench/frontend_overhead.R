# Overhead of the formula front end: the 20,000-observation Poisson model of
# inst/examples/main.R fitted by tessivorn() and by laplace_fit() on packs
# built by hand (as in inst/examples/low_level.R), with the same threads.
# Both times include building the packs. tessivorn() does more than the
# optimisation: the Hessian for standard errors (central differences of the
# exact gradient), Newton polishing of the optimum and the conditional
# standard deviations of the random effects; the target is at most 10%.
# Usage: Rscript bench/frontend_overhead.R [repetitions]
suppressPackageStartupMessages(library(tessivorn))
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args)) as.integer(args[1]) else 3L

set.seed(20261213)
n_obs <- 20000
n_groups <- 1000
beta_true <- c(0.5, -0.3, 0.2)
d <- data.frame(group = factor(rep(seq_len(n_groups), length.out = n_obs)),
                x1 = rnorm(n_obs), x2 = runif(n_obs, -1, 1))
d$y <- rpois(n_obs, exp(beta_true[1] + beta_true[2] * d$x1 + beta_true[3] * d$x2 +
                          rnorm(n_groups, sd = 0.6)[d$group]))
threads <- max(1L, min(2L, parallel::detectCores()))

front_end <- function() {
  tessivorn(y ~ x1 + x2 + (1 | group), data = d, family = poisson,
            control = tessivorn_control(threads = threads))
}

low_level <- function() {
  group <- as.integer(d$group)
  X <- cbind(1, d$x1, d$x2)
  A <- Matrix::sparseMatrix(i = seq_len(n_obs), j = group, x = 1, dims = c(n_obs, n_groups))
  obs <- density_data(d$y, X = X, A = A, n_theta = 1, density = "poisson_obs")
  re <- density_data(n_beta = 3, n_gamma = n_groups, n_theta = 1, theta_map = 1,
                     precision = rep(1, n_groups))
  cfg <- pack_config(transform_theta = TRUE)
  model <- ad_pack(combine_packs(obs_pack(obs, cfg, groups = (group - 1) %/% 50),
                                 random_pack(re, cfg)), num_threads = threads)
  laplace_fit(model, c(log(mean(d$y)), 0, 0, 0))
}

median_time <- function(f) {
  median(replicate(repetitions, system.time(result <<- f())[["elapsed"]]))
}
result <- NULL
t_front <- median_time(front_end)
fit_front <- result
t_low <- median_time(low_level)
fit_low <- result

cat(sprintf("Poisson GLMM, %d observations, %d groups, %d threads, median of %d runs\n",
            n_obs, n_groups, threads, repetitions))
cat(sprintf("tessivorn():          %6.2f s  log lik %.4f\n", t_front, logLik(fit_front)))
cat(sprintf("laplace_fit() + packs: %5.2f s  log lik %.4f\n", t_low, fit_low$log_lik))
cat(sprintf("ratio front end / low level: %.2f (target <= 1.10)\n", t_front / t_low))
