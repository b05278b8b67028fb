# Cost of the Laplace approximation for the example model of
# inst/examples/main.R (Poisson, 20,000 observations, 1,000 random
# intercepts, 3 fixed effects): one inner optimisation with derivatives at 1
# and 2 threads, the whole nlminb fit, and peak memory.
# Usage: Rscript bench/laplace_fit.R
suppressPackageStartupMessages(library(tessivorn))

set.seed(20261213)
n_obs <- 20000; n_groups <- 1000
group <- rep(seq_len(n_groups), length.out = n_obs)
X <- cbind(1, rnorm(n_obs), runif(n_obs, -1, 1))
y <- rpois(n_obs, exp(drop(X %*% c(0.5, -0.3, 0.2)) + rnorm(n_groups, sd = 0.6)[group]))
A <- Matrix::sparseMatrix(i = seq_len(n_obs), j = group, x = 1, dims = c(n_obs, n_groups))
observations <- density_data(y, X = X, A = A, n_theta = 1, density = "poisson_obs")
random <- density_data(n_beta = 3, n_gamma = n_groups, n_theta = 1, theta_map = 1,
                       precision = rep(1, n_groups))
config <- pack_config(beta = rep(0, 3), gamma = rep(0, n_groups), theta = 0,
                      transform_theta = TRUE)

make_model <- function(num_threads) {
  ptr <- combine_packs(obs_pack(observations, config, groups = (group - 1) %/% 50),
                       random_pack(random, config))
  ad_pack(ptr, num_threads = num_threads)
}

par0 <- c(log(mean(y)), 0, 0, 0)
cat("one inner_opt with derivatives (median of 5):\n")
for (threads in 1:2) {
  model <- make_model(threads)
  inner_opt(model, par0, rep(0, n_groups))  # warm-up
  times <- replicate(5, system.time(
    inner_opt(model, par0, rep(0, n_groups), with_derivatives = TRUE))[["elapsed"]])
  cat(sprintf("  %d thread(s): %.3f s\n", threads, median(times)))
}

model <- make_model(2L)
fit_time <- system.time(fit <- laplace_fit(model, par0))[["elapsed"]]
peak <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", readLines("/proc/self/status"),
                                           value = TRUE))) / 1024
cat(sprintf("whole fit (2 threads): %.1f s, %d evaluations, log likelihood %.4f\n",
            fit_time, fit$evaluations[["function"]], fit$log_lik))
cat(sprintf("peak resident memory: %.0f MB\n", peak))
