# Confidence intervals of fits: Wald intervals from the covariance of the
# estimates, or profile likelihood intervals (R/many_profile.R).

#' Confidence intervals of a tessivorn fit
#'
#' Intervals for the fixed effects (link scale; zero-inflation coefficients,
#' named \code{"zi~<column>"}, on the logit scale) and for the log standard
#' deviations and log scale parameter, or with \code{sd_scale = "natural"}
#' for the standard deviations and scale themselves (the interval
#' endpoints exponentiated; the practical range of \code{\link{spde}()}
#' fields instead of their log kappa). The other hyper-parameters of correlated,
#' \code{ar1()} and \code{bym2()} terms stay on their unconstrained scale.
#' The Wald interval of a standard deviation estimated at the boundary (see
#' \code{\link{getME.tessivorn}}) is taken on the sd scale, where it starts
#' at 0 (\code{-Inf} on the log scale), since its log has no useful
#' quadratic approximation there.
#' \code{method = "Wald"} (the default) uses the standard errors of the
#' estimates; \code{method = "profile"} the profile
#' likelihood (\code{\link{profile.tessivorn}()}), which is slower (a few
#' constrained refits per parameter and direction, run on the workers of
#' the \code{future::plan()} set) but does not assume a quadratic log
#' likelihood, which matters for standard deviations near zero;
#' \code{method = "boot"} gives percentile intervals of a parametric
#' bootstrap (\code{\link{bootstrap}()}, as lme4's \code{confint(method =
#' "boot")}).
#'
#' @param object a \code{"tessivorn"} fit.
#' @param parm names or indices of parameters (fixed effects, then the
#'   variance parameters, named as in the result); default all.
#' @param level the confidence level.
#' @param method \code{"Wald"}, \code{"profile"} or \code{"boot"}.
#' @param sd_scale \code{"log"} or \code{"natural"}: the scale of the
#'   variance parameters.
#' @param ... further arguments of \code{\link{profile.tessivorn}()} for
#'   \code{method = "profile"} (\code{max_steps}, \code{threads}), or of
#'   \code{\link{bootstrap}()} for \code{method = "boot"} (\code{nsim},
#'   500 by default, \code{seed}, \code{threads}).
#' @return A matrix with one row per parameter and columns for the lower and
#'   upper limits. A profile that does not reach the level (a flat
#'   likelihood, e.g. a standard deviation that could be zero) gives
#'   \code{NA} for that limit.
#' @export
confint.tessivorn <- function(object, parm, level = 0.95, method = c("Wald", "profile", "boot"),
                              sd_scale = c("log", "natural"), ...) {
  method <- match.arg(method)
  sd_scale <- match.arg(sd_scale)
  check_level(level)
  est <- reported_estimates(object)
  # log standard deviations and log scale; other hyper-parameters (correlation,
  # autocorrelation, mixing) keep their unconstrained scale
  theta_rows <- length(est) - length(object$theta) +
    which(startsWith(names(object$theta), "log("))
  shown <- names(est)
  # log kappa of spde() fields: the practical range on the natural scale
  fields <- spde_dimensions(object)
  kappa_rows <- length(est) - length(object$theta) + match(names(fields), names(object$theta))
  if (sd_scale == "natural") {
    shown[theta_rows] <- sub("^log\\((.*)\\)$", "\\1", shown[theta_rows])
    shown[kappa_rows] <- sub("\\.logkappa$", ".range", shown[kappa_rows])
  }
  idx <- if (missing(parm)) seq_along(est) else resolve_parm(parm, shown, "parm")
  a <- (1 - level) / 2
  ci <- if (method == "Wald") {
    wald_intervals(object, est, theta_rows, a)[idx, , drop = FALSE]
  } else if (method == "boot") {
    confint_boot(object, idx, level, ...)
  } else {
    confint(profile(object, which = idx, level = level, ...), level = level)
  }
  if (sd_scale == "natural") {
    natural <- idx %in% theta_rows
    ci[natural, ] <- exp(ci[natural, ])
    for (k in which(idx %in% kappa_rows)) {
      d <- fields[[match(idx[k], kappa_rows)]]
      ci[k, ] <- rev(spde_practical_range(d, ci[k, ]))
    }
  }
  dimnames(ci) <- list(shown[idx], percent_labels(a))
  ci
}

# Wald intervals on the log scale of the standard deviations, except for a
# standard deviation at the boundary (singular_sds()): its log has no
# useful quadratic approximation (an sd of 1e-4 gives a log-sd interval of
# thousands of units), so its interval is taken on the sd scale by the delta
# method, cut at 0, and returned as logs (a lower limit of -Inf).
wald_intervals <- function(object, est, theta_rows, a) {
  se <- sqrt(pmax(diag(object$vcov_full), 0))
  q <- stats::qnorm(c(a, 1 - a))
  ci <- cbind(est + q[1L] * se, est + q[2L] * se)
  boundary <- theta_rows[names(est)[theta_rows] %in% sprintf("log(sd %s)", singular_sds(object))]
  for (r in boundary) {
    sd <- exp(est[[r]])
    ci[r, ] <- log(pmax(sd + q * sd * se[[r]], 0))
  }
  ci
}

# Percentile intervals of the parameters idx from a parametric bootstrap of
# the estimates (on the scale confint() reports before sd_scale).
confint_boot <- function(object, idx, level, nsim = 500L, ...) {
  b <- bootstrap(object, nsim = nsim, FUN = reported_estimates, ...)
  confint(b, parm = idx, level = level)
}

# Fixed effects, zero-inflation coefficients and variance parameters, in the
# order of confint()'s rows.
reported_estimates <- function(fit) c(fit$beta, zi_coefficients(fit), fit$theta)

percent_labels <- function(a) {
  sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3L))
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 ||
      level >= 1)
    stop("level must be a single number between 0 and 1", call. = FALSE)
}

# Indices of the parameters named (or numbered) by `parm` among `names`.
resolve_parm <- function(parm, names, arg) {
  if (is.character(parm)) {
    bad <- setdiff(parm, names)
    if (length(bad))
      stop(sprintf("%s: unknown parameter(s) %s; known: %s", arg, paste(bad, collapse = ", "),
                   paste(names, collapse = ", ")), call. = FALSE)
    return(match(parm, names))
  }
  if (!is.numeric(parm) || !length(parm) || !is_whole(parm) ||
      any(parm < 1 | parm > length(names)))
    stop(sprintf("%s must be names or indices in 1..%d", arg, length(names)), call. = FALSE)
  as.integer(parm)
}
