# Zero-inflated observation densities: each unit's log probability against
# R's dpois/dnbinom mixed with the zero-inflation probability, including
# extreme probabilities and means, and the checks of their paired strata.

# One unit per case: eta (log mean) and zeta (logit of the zero-inflation
# probability) are parameters of their own, so every case is exact.
zi_cases <- data.frame(
  y    = c(0,   0,   0,    0,     3,   3,   0,    5,    0,     40,   0),
  eta  = c(0.7, 0.7, 0.7,  9,     0.7, 0.7, -25,  1.6,  300,   3.2,  log(5)),
  zeta = c(0,   -35, 35,   -2,    -35, 35,  1.5,  -0.4, -1,    -1,   -800))

zi_unit_pack <- function(density, y, n_theta) {
  n <- length(y)
  dd <- density_data(as.vector(rbind(y, 0)), X = diag(2 * n), n_theta = n_theta,
                     theta_map = if (n_theta) 1L, strata = rep(seq_len(n), each = 2),
                     density = density)
  obs_pack(dd, pack_config(transform_theta = TRUE))
}

test_that("zero-inflated log probabilities equal dpois and dnbinom mixtures", {
  size <- 2.5
  families <- list(
    zi_poisson_obs = list(theta = numeric(), log_f = function(y, mu)
      dpois(y, mu, log = TRUE)),
    zi_nbinom_obs = list(theta = -0.5 * log(size), log_f = function(y, mu)
      dnbinom(y, size = size, mu = mu, log = TRUE)))
  for (density in names(families)) {
    fam <- families[[density]]
    for (k in seq_len(nrow(zi_cases))) {
      case <- zi_cases[k, ]
      # Poisson f(0) = exp(-e^300) underflows: the zero is p alone (case 9)
      ref <- zi_log_prob(case$y, case$zeta, fam$log_f(case$y, exp(case$eta)))
      pk <- zi_unit_pack(density, case$y, length(fam$theta))
      value <- joint_log_dens(pk, c(case$eta, case$zeta, fam$theta))
      # absolute error: case 7's log probability is -2.5e-12, a difference
      # of numbers near 1 in either calculation
      expect_lt(abs(value - ref), 1e-12 * max(1, abs(ref)),
                label = sprintf("%s case %d", density, k))
    }
    # All units at once, in one shard: the sum.
    pk <- zi_unit_pack(density, zi_cases$y, length(fam$theta))
    x <- c(as.vector(rbind(zi_cases$eta, zi_cases$zeta)), fam$theta)
    expect_equal(joint_log_dens(pk, x),
                 sum(zi_log_prob(zi_cases$y, zi_cases$zeta,
                                 fam$log_f(zi_cases$y, exp(zi_cases$eta)))),
                 tolerance = 1e-12)
  }
})

test_that("zero-inflated densities need strata of two rows", {
  y <- c(0, 0, 2, 0, 1, 0)
  cases <- list(
    list(strata = NULL, density = "zi_poisson_obs",
         msg = 'density "zi_poisson_obs" needs strata'),
    list(strata = c(1, 1, 1, 2, 2, 3), density = "zi_poisson_obs",
         msg = "needs strata of exactly two observations (count row, then zero-inflation row); stratum 1 has 3"),
    list(strata = c(1, 1, 2, 2, 3, 3), density = "zi_nbinom_obs", n_theta = 0L,
         msg = 'density "zi_nbinom_obs" needs a scale hyper-parameter'))
  for (case in cases)
    expect_error(density_data(y, X = diag(6), strata = case$strata, n_theta = case$n_theta,
                              density = case$density),
                 case$msg, fixed = TRUE)
})
