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
