# One model (beta 2, gamma 3, theta 1 = the random-effect SD) split into
# small packs, with reference values written from the densities. The tests of
# packs, introspection and direct evaluation call the routines themselves
# (0-based shards), so they see the library's own messages.

pk_precision <- c(1, 2, 4)
pk_x <- c(0.3, -0.2, 0.5, -1, 2, 1.5)
pk_cfg <- function(n_beta = 2) list(beta = rep(0, n_beta), gamma = rep(0, 3), theta = 1)

# Random effects gamma ~ N(0, sd^2 / precision); domain gamma and sd only.
pk_random <- function(n_beta = 2) {
  dd <- density_data(n_beta = n_beta, n_gamma = 3, n_theta = 1, precision = pk_precision)
  random_diagonal_pack(dd, pk_cfg(n_beta))
}

# Exponential prior with rate 2 on sd.
pk_prior <- function(n_gamma = 3) {
  dd <- density_data(y = 2, n_beta = 2, n_gamma = n_gamma, n_theta = 1, density = "exp_prior")
  param_pack(dd, list(beta = c(0, 0), gamma = rep(0, n_gamma), theta = 1), "exp_prior")
}

# Poisson observations, one shard per random effect: observations k and k + 3
# use gamma[k] and both fixed effects.
pk_obs_y <- c(1, 0, 3, 2, 1, 0)
pk_obs_X <- cbind(1, c(-1, -0.5, 0, 0.5, 1, 1.5))
pk_obs_group <- c(1:3, 1:3)
pk_obs_data <- function() {
  density_data(y = pk_obs_y, X = pk_obs_X,
               A = Matrix::sparseMatrix(i = 1:6, j = pk_obs_group, x = 1),
               n_theta = 1, density = "poisson_obs")
}
pk_obs <- function() {
  groups <- raw_groups(list(c(0, 3), c(1, 4), c(2, 5)), 6)
  raw_obs_pack(pk_obs_data(), c(pk_cfg(), list(obs_groups = groups)))
}

# Gradient of the Poisson log density of each observation (columns).
pk_obs_unit_grads <- function(x = pk_x) {
  r <- pk_obs_y - exp(drop(pk_obs_X %*% x[1:2]) + x[2 + pk_obs_group])
  G <- matrix(0, 6, 6)
  G[1:2, ] <- t(pk_obs_X * r)
  G[cbind(2 + pk_obs_group, 1:6)] <- r
  G
}

# Values, gradients and Hessians of the random-effect and prior terms.
pk_ref <- function(x = pk_x, d = pk_precision) {
  g <- x[3:5]
  s <- x[6]
  q <- sum(d * g^2)
  hess_random <- matrix(0, 6, 6)
  diag(hess_random)[3:5] <- -d / s^2
  hess_random[3:5, 6] <- hess_random[6, 3:5] <- 2 * d * g / s^3
  hess_random[6, 6] <- 3 / s^2 - 3 * q / s^4
  hess_prior <- matrix(0, 6, 6)
  hess_prior[6, 6] <- -1 / s^2
  list(random = sum(dnorm(g, 0, s / sqrt(d), log = TRUE)),
       prior = log(2) - 2 * s + log(s),
       grad_random = c(0, 0, -d * g / s^2, -3 / s + q / s^3),
       grad_prior = c(0, 0, 0, 0, 0, -2 + 1 / s),
       hess_random = hess_random, hess_prior = hess_prior)
}

# A fresh null external pointer without attributes (new("externalptr") hands
# out one shared object, whose attributes other code may have changed).
null_ptr <- function() {
  p <- unserialize(serialize(new("externalptr"), NULL))
  attributes(p) <- NULL
  p
}
