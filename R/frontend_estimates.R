# The fields of a "tessivorn" object that follow from an optimum of the
# Laplace log likelihood, filled into the model structure (or a fit
# of it): they are read from the parameter layout. tessivorn() and refit()
# share it.

# `fit` from fit_laplace() in the coordinates of the layout, `pack` the pack
# it was computed with, `constant` the log-likelihood terms in the data alone.
with_estimates <- function(object, fit, pack, constant) {
  md <- object$model_data
  layout <- object$layout
  r <- reported_values(layout, fit$full)
  blocks <- layout$par$block[layout$reported]
  in_theta <- layout$reported > md$n_beta
  theta_internal <- fit$full[md$n_beta + seq_len(md$n_theta)]
  log_prior <- log_prior_value(object$priors, theta_internal)
  theta <- r[in_theta]
  n_scale <- md$n_scale
  if (!is.null(object$zi))
    object$zi$beta <- block_coefficients(r[!in_theta], blocks[!in_theta], "betazi", object$zi$X)
  if (!is.null(object$disp))
    object$disp$beta <- block_coefficients(r[!in_theta], blocks[!in_theta], "betadisp",
                                           object$disp$X)
  held <- fit$at_bound %||% logical(length(fit$gradient))
  vcov_full <- reported_vcov(fit$hessian, layout, object$mapped, held)
  inv <- inner_inverse(pack, fit$full, fit$gamma, object$control$inner, fit$inner_hessian)
  warn_fit(fit, held, object$control)
  log_lik <- fit$log_lik + constant - log_prior
  n_sd <- sum(blocks == "theta")
  estimates <- list(
    beta = r[blocks == "beta"], theta = theta,
    sd = stats::setNames(exp(theta[n_scale + seq_len(n_sd)]),
                         unlist(lapply(object$re_terms, `[[`, "sd_names"))),
    scale = fitted_scale(object, theta, if (is.null(object$family_info$psi)) n_scale else 0L),
    family_params = psi_value(object$family_info$psi, theta),
    hyper = theta[n_scale + n_sd + seq_len(sum(blocks == "hyper"))],
    gamma = inv$gamma, effects = effect_table(object$re_terms, layout$terms, inv$gamma, inv$H,
                                              inv$H_sel, inv$M),
    log_lik = log_lik,
    log_posterior = if (length(object$priors)) log_lik + log_prior else NULL,
    vcov_full = vcov_full, hessian = fit$hessian, par = fit$full, gradient = fit$gradient,
    inner_status = fit$inner_status,
    optimizer = fit$outer[intersect(c("convergence", "message", "iterations", "evaluations",
                                      "seconds"), names(fit$outer))],
    evaluations = fit$evaluations, at_bound = bound_table(fit, layout),
    df = ncol(object$mapped$E))
  for (name in names(estimates)) object[name] <- list(estimates[[name]])
  object$pack_cache <- new.env(parent = emptyenv())
  object$pack_cache$pack <- pack
  class(object) <- "tessivorn"
  note_singular(object)
  note_bounds(object$at_bound)
  object
}

# The dispersion parameter: the hyper-parameter, or a dispersion model's
# intercept when that is all it has; NULL otherwise.
fitted_scale <- function(object, theta, n_scale) {
  if (n_scale) return(exp(theta[[1L]]))
  disp <- object$disp$beta
  if (length(disp) == 1L && names(disp) == "(Intercept)") exp(disp[[1L]])
}

# The family's psi (the first hyper-parameter) as the parameter itself,
# named by its label; NULL for a family without one.
psi_value <- function(psi, theta) {
  if (!is.null(psi)) stats::setNames(psi$value(theta[[1L]]), psi$label)
}

# The coefficients of a fixed-effect block under the names of the design's
# columns.
block_coefficients <- function(r, blocks, block, X) {
  stats::setNames(unname(r[blocks == block]), colnames(X))
}

# The Jacobian of the reported fixed effects (conditional, then
# zero-inflation) in the library's coefficients of the scaled designs.
fixed_jacobian <- function(layout) {
  rows <- which(layout$par$block[layout$reported] %in% c("beta", "betazi"))
  layout$J[rows, layout$reported[rows], drop = FALSE]
}

# Hessian of the log likelihood at the estimate in the free coordinates of
# the fit's layout; NULL when it is not negative definite.
fit_hessian <- function(object) {
  H <- object$hessian
  if (!is.null(H) && is_negative_definite(H)) H else NULL
}

# Covariance of the reported parameters from the Hessian H of the log
# likelihood in the free coordinates of the layout: G (-H)^-1 G', G the
# Jacobian of the reported parameters in the coordinates; parameters held
# fixed by the map have NA, and so have those that move with a coordinate
# `held` at a bound of the search (the others' covariance is conditional on
# it, as for a parameter fixed there).
reported_vcov <- function(H, layout, mapped, held = logical(nrow(H))) {
  G <- layout$J %*% layout_coordinates(layout, mapped, numeric(nrow(layout$par)))$T
  free <- !held
  V <- matrix(0, nrow(H), ncol(H))
  V[free, free] <- tryCatch(solve(-H[free, free, drop = FALSE]),
                            error = function(e) NA_real_)
  V <- G %*% V %*% t(G)
  at_bound <- rowSums(G[, held, drop = FALSE] != 0) > 0
  V[mapped$fixed | at_bound, ] <- NA_real_
  V[, mapped$fixed | at_bound] <- NA_real_
  dimnames(V) <- list(rownames(layout$J), rownames(layout$J))
  V
}

# Warnings about the optimum of a fit: gradient components of coordinates
# `held` at a bound of the search (pointing outwards) are converged, and
# the Hessian is judged over the others.
warn_fit <- function(fit, held, control) {
  g <- max(abs(fit$gradient[!held]), 0)
  outer <- fit$outer
  # the optimiser's own verdict (false convergence, iteration limit) is
  # reported even when the polished gradient looks small
  says <- if (!is.null(outer$convergence) && outer$convergence != 0)
    sprintf("the optimiser reports: %s", outer$message)
  if (!is.finite(g) || g > control$grad_tol)
    warning(sprintf("the outer optimisation may not have converged: largest absolute gradient component %.3g (grad_tol %.3g)%s",
                    g, control$grad_tol, if (is.null(says)) "" else paste(";", says)),
            call. = FALSE)
  else if (!is.null(says))
    warning(sprintf("the outer optimisation may not have converged: %s", says), call. = FALSE)
  if (!is_negative_definite(fit$hessian[!held, !held, drop = FALSE]))
    warning("the Hessian of the log likelihood is not negative definite at the estimate: standard errors are unreliable (a variance may be near zero)",
            call. = FALSE)
  # inner_opt() accepts a collapsed trust region at a located optimum
  if (!isTRUE(fit$inner_converged))
    warning(sprintf("the inner optimisation over the random effects did not converge at the estimate: %s",
                    fit$inner_status), call. = FALSE)
}
