# Random-effect terms with several hyper-parameters through the low-level
# API: a model of one such term with Gaussian (theta = (log sd_e, hyper))
# or Poisson (theta = hyper) observations, and its Laplace log likelihood.
# Without transform_theta the standard deviations are given as such.

latent_pack <- function(Z, precision, n_hyper, y, X, family, transform_theta = TRUE,
                        wide_patterns = FALSE) {
  gaussian <- family == "gaussian"
  n_theta <- n_hyper + gaussian
  sizes <- list(n_beta = ncol(X), n_gamma = ncol(Z), n_theta = n_theta)
  cfg <- pack_config(transform_theta = transform_theta)
  obs <- do.call(density_data, c(list(y, X = X, A = Z, theta_map = if (gaussian) 1,
                                      density = paste0(family, "_obs")), sizes))
  packs <- list(obs_pack(obs, cfg))
  if (gaussian)
    packs <- c(packs, parameter_pack(do.call(density_data, c(list(
      y, theta_map = 1, density = "gaussian_extra"), sizes)), cfg))
  re <- do.call(density_data, c(list(theta_map = gaussian + seq_len(n_hyper),
                                     precision = precision), sizes))
  ad_pack(combine_packs(c(packs, random_pack(re, cfg))), wide_patterns = wide_patterns)
}

# `constraints`: NULL or the rows A of constraints A gamma = 0.
latent_fit <- function(pack, par, derivatives = FALSE, constraints = NULL) {
  control <- list(grad.tol = 1e-11, maxit = 500)
  if (!is.null(constraints)) control$constraints <- list(A = as.matrix(constraints))
  inner_opt(pack, par, numeric(pack@sizes[["gamma"]]), with_derivatives = derivatives,
            control = control)
}

# y ~ N(X beta, sd_e^2 I + Z G Z').
gaussian_marginal <- function(y, X, beta, sd_e, Z, G) {
  S <- sd_e^2 * diag(length(y)) + as.matrix(Z %*% G %*% Matrix::t(Z))
  r <- y - drop(X %*% beta)
  -0.5 * (length(y) * log(2 * pi) + as.numeric(determinant(S)$modulus) + sum(r * solve(S, r)))
}

# The exact gradient of the Laplace log likelihood against central
# differences of its value.
expect_laplace_gradient <- function(pack, par, info, constraints = NULL) {
  exact <- latent_fit(pack, par, derivatives = TRUE, constraints)$deriv$d_log_lik
  numeric_grad <- fd_grad(function(p) latent_fit(pack, p, constraints = constraints)$log_lik,
                          par, h = 1e-4)
  expect_equal(exact, numeric_grad, tolerance = 1e-5, info = info)
}

# The trace from H^-1 on the factor's pattern, where the random-effect
# density's forms are differences of gradients, against third-order sweeps
# along the columns of the square root of H^-1 on the wide pattern.
expect_trace_matches_sweeps <- function(Z, precision, n_hyper, y, X, family, par, info) {
  fit_of <- function(wide) {
    pack <- latent_pack(Z, precision, n_hyper, y, X, family, wide_patterns = wide)
    list(pack = pack, fit = inner_opt(pack, par, numeric(ncol(Z)), full_output = TRUE,
                                      control = list(grad.tol = 1e-11, maxit = 500)))
  }
  ours <- fit_of(FALSE)$fit
  wide <- fit_of(TRUE)
  by_columns <- trace_hinv_t(wide$pack, wide$fit$full_parameters, wide$fit$half_H_inv,
                             wide$pack@chol_inner_list$trace_columns)
  expect_equal(ours$trace3, by_columns, tolerance = 1e-9, info = info)
}
