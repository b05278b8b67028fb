# The fields of a "tessivorn" object that follow from an optimum of the
# Laplace log likelihood, filled into an object that holds the model's
# structure. tessivorn() and refit() share it.

# `fit` from fit_laplace() (with all coordinates free), `pack` the pack it
# was computed with, `constant` the log-likelihood terms in the data alone.
with_estimates <- function(object, fit, pack, constant) {
  md <- object$model_data
  n_b <- length(object$beta)
  theta_internal <- fit$full[md$n_beta + seq_len(md$n_theta)]
  log_prior <- log_prior_value(object$priors, theta_internal)
  beta <- stats::setNames(drop(object$fixed_map %*% fit$full[seq_len(n_b)]),
                          names(object$beta))
  theta <- stats::setNames(theta_internal * object$theta_factor, names(object$theta))
  if (!is.null(object$zi))
    object$zi$beta <- drop(object$zi_map %*% fit$full[n_b + seq_len(ncol(object$zi_map))])
  vcov_full <- reported_vcov(fit$hessian, reported_jacobian(object),
                             c(names(beta), zi_coef_names(object$zi$beta), names(theta)))
  inv <- inner_inverse(pack, fit$full, fit$gamma, object$control$inner)
  warn_fit(fit, vcov_full, object$control)
  log_lik <- fit$log_lik + constant - log_prior
  estimates <- list(
    beta = beta, theta = theta,
    sd = stats::setNames(exp(theta[md$n_scale + seq_along(object$sd)]), names(object$sd)),
    scale = if (md$n_scale) exp(theta[[1L]]) else NULL,
    hyper = theta[md$n_scale + length(object$sd) + seq_along(object$hyper)],
    gamma = inv$gamma, effects = effect_table(object$re_terms, inv$gamma, inv$H, inv$H_sel),
    log_lik = log_lik,
    log_posterior = if (length(object$priors)) log_lik + log_prior else NULL,
    vcov_full = vcov_full, par = fit$full, gradient = fit$gradient,
    inner_status = fit$inner_status,
    optimizer = fit$outer[c("convergence", "message", "iterations", "evaluations")],
    evaluations = fit$evaluations)
  for (name in names(estimates)) object[name] <- list(estimates[[name]])
  object$pack_cache <- new.env(parent = emptyenv())
  object$pack_cache$pack <- pack
  class(object) <- "tessivorn"
  note_singular(object)
  object
}

# Hessian of the log likelihood at the estimate over the free parameters
# (the library's, without the offset's coefficient), recovered from the
# reported covariance; NULL when that is not available.
fit_hessian <- function(object) {
  J <- reported_jacobian(object)
  tryCatch({
    V <- solve(J, t(solve(J, object$vcov_full)))
    H <- -solve((V + t(V)) / 2)
    if (is_negative_definite(H)) H else NULL
  }, error = function(e) NULL)
}

# Jacobian of the reported parameters (fixed effects, zero-inflation
# coefficients, log-scale hyper-parameters) in the library's free parameters.
reported_jacobian <- function(object) {
  zi_map <- if (is.null(object$zi_map)) matrix(0, 0L, 0L) else object$zi_map
  as.matrix(Matrix::bdiag(object$fixed_map, zi_map,
                          diag(object$theta_factor, length(object$theta_factor))))
}
