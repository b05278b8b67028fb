# Small models shared by the test files, each with a reference log density
# written directly from the model's definition.

# Gaussian random intercepts: y = beta + u[group] + e, e ~ N(0, sd_e^2),
# u ~ N(0, sd_u^2), with an exponential prior (rate 2) on sd_u.
# Parameters: beta (1), gamma = u (n_groups), theta = (sd_e, sd_u).
small_gaussian_model <- function(n_groups = 3L, per_group = 2L) {
  g <- factor(rep(seq_len(n_groups), each = per_group))
  y <- round(sin(seq_along(g)) + as.integer(g) / 2, 2)
  A <- Matrix::sparse.model.matrix(~ 0 + g)
  sizes <- list(n_beta = 1L, n_gamma = n_groups, n_theta = 2L)
  terms <- list(
    obs = density_data(y, X = rep(1, length(y)), A = A, n_theta = 2,
                       density = "gaussian_obs"),
    extra = density_data(y, n_beta = 1, n_gamma = n_groups, n_theta = 2,
                         theta_map = 1, density = "gaussian_extra"),
    re = density_data(n_beta = 1, n_gamma = n_groups, n_theta = 2, theta_map = 2,
                      precision = rep(1, n_groups)),
    prior = density_data(y = 2, n_beta = 1, n_gamma = n_groups, n_theta = 2,
                         theta_map = 2, density = "exp_prior"))
  x <- c(0.5, seq(-0.2, 0.3, length.out = n_groups), 0.8, 1.3)
  log_dens <- function(x) {
    beta <- x[1]; u <- x[1 + seq_len(n_groups)]
    sd_e <- x[n_groups + 2]; sd_u <- x[n_groups + 3]
    sum(dnorm(y, beta + u[as.integer(g)], sd_e, log = TRUE)) +
      sum(dnorm(u, 0, sd_u, log = TRUE)) +
      log(2) - 2 * sd_u + log(sd_u)
  }
  c(list(terms = terms, y = y, group = g, x = x, log_dens = log_dens), sizes)
}

# Poisson counts over 4 time points: log mean = beta1 + beta2 * z + u[time],
# u a first-order random walk (precision Q / sd^2, rank 3). theta = sd.
small_poisson_model <- function() {
  time <- rep(1:4, each = 2)
  z <- c(-1, 1, -0.5, 0.5, 0, 1, -1, 0.5)
  y <- c(1, 3, 0, 2, 4, 1, 2, 5)
  X <- cbind(1, z)
  A <- Matrix::sparseMatrix(i = seq_along(time), j = time, x = 1)
  D <- diff(diag(4))
  Q <- crossprod(D)
  terms <- list(
    obs = density_data(y, X = X, A = A, n_theta = 1, density = "poisson_obs"),
    re = density_data(n_beta = 2, n_gamma = 4, n_theta = 1,
                      precision = list(Q = Q, rank = 3, log_det = 0)))
  x <- c(0.2, 0.4, -0.3, 0.1, 0.25, -0.05, 0.7)
  log_dens <- function(x) {
    beta <- x[1:2]; u <- x[3:6]; sd <- x[7]
    eta <- drop(X %*% beta) + u[time]
    sum(dpois(y, exp(eta), log = TRUE)) -
      0.5 / sd^2 * sum((D %*% u)^2) - 3 * log(sd) - 0.5 * 3 * log(2 * pi)
  }
  list(terms = terms, y = y, X = X, A = A, Q = Q, x = x, log_dens = log_dens,
       n_beta = 2L, n_gamma = 4L, n_theta = 1L)
}

# Every term of a model in one pack, in the order of model$terms.
model_pack <- function(model, config = list()) {
  packs <- lapply(model$terms, function(term) {
    if (!length(term@density)) random_pack(term, config)
    else if (term@density %in% c("gaussian_extra", "nbinom_extra",
                                 "dirichlet_multinomial_extra", "exp_prior"))
      parameter_pack(term, config)
    else obs_pack(term, config)
  })
  combine_packs(packs)
}

# Central differences, for checking derivatives.
fd_grad <- function(f, x, h = 1e-5) {
  vapply(seq_along(x), function(k) {
    e <- replace(numeric(length(x)), k, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, numeric(1))
}

fd_jacobian <- function(g, x, h = 1e-5) {
  do.call(cbind, lapply(seq_along(x), function(k) {
    e <- replace(numeric(length(x)), k, h)
    (g(x + e) - g(x - e)) / (2 * h)
  }))
}
