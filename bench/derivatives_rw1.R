# Cost of the Laplace derivatives for a first-order random walk with Poisson
# counts (two per node), 1,500 and 20,000 nodes: ad_pack() time, one inner
# optimisation with and without derivatives warm-started at the mode (ratio),
# and peak memory.
# Usage: Rscript bench/derivatives_rw1.R [nodes ...]
suppressPackageStartupMessages(library(tessivorn))

peak_mb <- function() as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", readLines("/proc/self/status"),
                                                        value = TRUE))) / 1024
rw1_model <- function(n, threads = 1L) {
  set.seed(n)
  node <- rep(seq_len(n), each = 2)
  u <- cumsum(rnorm(n, sd = 0.1)); u <- u - mean(u)
  y <- rpois(2 * n, exp(0.5 + u[node]))
  A <- Matrix::sparseMatrix(i = seq_along(node), j = node, x = 1, dims = c(2 * n, n))
  D <- Matrix::diff(Matrix::Diagonal(n))
  Q <- Matrix::crossprod(D) + Matrix::Diagonal(n, 1e-6)  # proper, so the level is identified
  obs <- density_data(y, X = rep(1, 2 * n), A = A, n_theta = 1, density = "poisson_obs")
  re <- density_data(n_beta = 1, n_gamma = n, n_theta = 1, theta_map = 1,
                     precision = list(Q = Q, log_det = as.numeric(Matrix::determinant(Q)$modulus)))
  cfg <- pack_config(transform_theta = TRUE)
  ptr <- combine_packs(obs_pack(obs, cfg, groups = (node - 1) %/% max(1, n %/% 20)),
                       random_pack(re, cfg))
  t_pack <- system.time(model <- ad_pack(ptr, num_threads = threads))[["elapsed"]]
  list(model = model, t_pack = t_pack, n = n)
}

args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.integer(args) else c(1500L, 20000L)
# Consecutive calls alternate between two values of the walk's standard
# deviation, each warm-started at its own mode, as an outer optimiser's calls
# do: the random walk's Hessian depends on the hyper-parameter alone, and a
# call at the previous call's value would reuse it.
pars <- list(c(0.5, log(0.1)), c(0.5, log(0.1) + 0.01))
for (n in sizes) {
  m <- rw1_model(n)
  modes <- lapply(pars, function(par)
    inner_opt(m$model, par, rep(0, n), with_derivatives = FALSE)$inner_opt$solution)
  at <- function(r, deriv) {
    k <- r %% 2L + 1L
    inner_opt(m$model, pars[[k]], modes[[k]], with_derivatives = deriv)
  }
  # calls per timing, so that one timing lasts about 0.3 s (the clock ticks
  # in milliseconds)
  reps <- 2L * max(1L, ceiling(0.15 / max(1e-3, system.time(at(1L, TRUE))[["elapsed"]])))
  time_of <- function(deriv) system.time(for (r in seq_len(reps)) at(r, deriv))[["elapsed"]] / reps
  # the two alternate, so that drift in the machine's speed weighs on both;
  # medians over nine rounds
  rounds <- replicate(9, c(time_of(FALSE), time_of(TRUE)))
  plain <- median(rounds[1, ])
  with_d <- median(rounds[2, ])
  cat(sprintf(paste0("rw1, %6d nodes: ad_pack %.2f s; inner_opt %.4f s without, %.4f s with ",
                     "derivatives: ratio %.2f; peak memory so far %.0f MB\n"),
              n, m$t_pack, plain, with_d, with_d / plain, peak_mb()))
}
