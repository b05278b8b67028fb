# Poisson GLMM with many fixed effects (100,000 counts, 2,000 random
# intercepts, p covariates including the intercept): one Laplace value and
# gradient at the same parameters, 1 thread, side by side with glmmTMB's
# fn + gr. The derivatives take two Hessian-vector products per shard, so
# their cost does not grow with p beyond the size of the tapes.
# Usage: Rscript bench/glmm_many_fixed.R [p = 10]
suppressPackageStartupMessages(library(tessivorn))
args <- as.integer(commandArgs(trailingOnly = TRUE))
p <- if (length(args)) args[1] else 10L
load_average <- function() paste(scan("/proc/loadavg", what = "", n = 3L, quiet = TRUE),
                                 collapse = " ")
cat("load average before:", load_average(), "\n")

set.seed(1)
n_obs <- 100000; n_groups <- 2000
g <- rep(seq_len(n_groups), length.out = n_obs)
X <- cbind(1, matrix(rnorm(n_obs * (p - 1)), n_obs))
b <- c(0.5, rep(0.1, p - 1))
y <- rpois(n_obs, exp(as.vector(X %*% b) + rnorm(n_groups, sd = 0.6)[g]))
A <- Matrix::sparseMatrix(i = seq_along(g), j = g, x = 1, dims = c(n_obs, n_groups))
obs <- density_data(y, X = X, A = A, n_theta = 1, density = "poisson_obs")
re <- density_data(n_beta = p, n_gamma = n_groups, n_theta = 1, theta_map = 1,
                   precision = rep(1, n_groups))
cfg <- pack_config(transform_theta = TRUE)
model <- ad_pack(combine_packs(obs_pack(obs, cfg, groups = (g - 1) %/% 50),
                               random_pack(re, cfg)), num_threads = 1)
par <- c(b, log(0.6))
gamma <- attr(laplace_log_lik(model, par, rep(0, n_groups)), "gamma")  # warm start
median_time <- function(f, n = 11) median(replicate(n, system.time(f())[["elapsed"]]))
ours <- median_time(function() laplace_log_lik(model, par, gamma))
cat(sprintf("p = %d: tessivorn value + gradient %.3f s (1 thread)\n", p, ours))

if (requireNamespace("glmmTMB", quietly = TRUE)) {
  d <- data.frame(y = y, X[, -1, drop = FALSE], g = factor(g))
  f <- stats::reformulate(c(colnames(d)[seq_len(p - 1) + 1], "(1 | g)"), response = "y")
  obj <- glmmTMB::glmmTMB(f, family = poisson, data = d)$obj
  obj$fn(par); obj$gr(par)
  peer <- median_time(function() { obj$fn(par); obj$gr(par) })
  cat(sprintf("glmmTMB fn + gr %.3f s; ratio tessivorn / glmmTMB = %.2f\n", peer, ours / peer))
} else {
  cat("glmmTMB not installed: no peer figures\n")
}
cat("load average after:", load_average(), "\n")
