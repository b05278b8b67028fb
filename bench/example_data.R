# The data of the example model of inst/examples/main.R: Poisson counts,
# 20,000 observations, 1,000 random intercepts, 3 fixed effects. Sourced by
# the benchmarks that fit it.
example_poisson_data <- function(n_obs = 20000, n_groups = 1000) {
  set.seed(20261213)
  d <- data.frame(group = factor(rep(seq_len(n_groups), length.out = n_obs)),
                  x1 = rnorm(n_obs), x2 = runif(n_obs, -1, 1))
  d$y <- rpois(n_obs, exp(0.5 - 0.3 * d$x1 + 0.2 * d$x2 +
                            rnorm(n_groups, sd = 0.6)[d$group]))
  d
}

# The low-level pack of a Poisson model with random intercepts: counts d$y,
# fixed effects (1, d$x1, d$x2), intercepts by the integer codes `group`,
# observation shards of `per_shard` consecutive groups.
random_intercept_pack <- function(d, group, threads, per_shard = 50L) {
  n_groups <- max(group)
  X <- cbind(1, d$x1, d$x2)
  A <- Matrix::sparseMatrix(i = seq_along(group), j = group, x = 1,
                            dims = c(length(group), n_groups))
  obs <- density_data(d$y, X = X, A = A, n_theta = 1, density = "poisson_obs")
  re <- density_data(n_beta = 3, n_gamma = n_groups, n_theta = 1, theta_map = 1,
                     precision = rep(1, n_groups))
  cfg <- pack_config(transform_theta = TRUE)
  ad_pack(combine_packs(obs_pack(obs, cfg, groups = (group - 1) %/% per_shard),
                        random_pack(re, cfg)), num_threads = threads)
}
