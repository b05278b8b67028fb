# print() and summary() of "tessivorn" fits, in the layout of lme4 and
# glmmTMB: model, fit statistics, variance components, fixed effects.

#' Summaries of tessivorn fits
#'
#' @param object,x a \code{"tessivorn"} fit or its summary.
#' @param digits number of significant digits printed.
#' @param ... not used.
#' @return \code{summary()}: an object of class \code{"summary.tessivorn"}
#'   with \code{coefficients} (estimate, standard error, z value and p value
#'   of each fixed effect), \code{zi_coefficients} (the same for the
#'   zero-inflation model, on the logit scale; \code{NULL} without
#'   zero-inflation), \code{disp_coefficients} (the same for a dispersion
#'   model, on the log scale), \code{varcor} (\code{\link{VarCorr.tessivorn}}),
#'   \code{logLik}, \code{AICtab}, \code{ngroups}, \code{nobs}, \code{family},
#'   \code{sigma}, \code{family_params} (\code{\link{family_params}()}) and
#'   the call.
#' @name summary.tessivorn
NULL

#' @rdname summary.tessivorn
#' @export
summary.tessivorn <- function(object, ...) {
  se <- sqrt(diag(object$vcov_full))
  coefficient_table <- function(est, names_in_vcov) {
    z <- est / se[names_in_vcov]
    cbind(Estimate = est, `Std. Error` = se[names_in_vcov], `z value` = z,
          `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  }
  coefs <- coefficient_table(object$beta, names(object$beta))
  zi_coefs <- if (is_zero_inflated(object))
    coefficient_table(object$zi$beta, zi_coef_names(object$zi$beta))
  disp_coefs <- if (!is.null(object$disp))
    coefficient_table(object$disp$beta, paste0("d~", names(object$disp$beta)))
  ll <- logLik(object)
  structure(list(call = object$call, family = object$family, family_info = object$family_info,
                 coefficients = coefs, zi_coefficients = zi_coefs,
                 disp_coefficients = disp_coefs,
                 varcor = VarCorr(object), logLik = ll,
                 AICtab = c(AIC = stats::AIC(ll), BIC = stats::BIC(ll),
                            logLik = as.numeric(ll), df.resid = object$nobs - object$df),
                 ngroups = group_sizes(object), nobs = object$nobs, sigma = sigma(object),
                 family_params = family_params(object),
                 priors = length(object$priors)),
            class = "summary.tessivorn")
}

print_model_header <- function(x) {
  cat(sprintf("Generalised linear mixed model fit by the Laplace approximation (tessivorn)\n"))
  cat(sprintf(" Family: %s  ( %s )\n", x$family$family, x$family$link))
  cat("Formula:", deparse1(x$call$formula), "\n")
  if (!is.null(x$call$ziformula)) cat("Zero inflation:", deparse1(x$call$ziformula), "\n")
  if (!is.null(x$call$data)) cat("   Data:", deparse1(x$call$data), "\n")
}

print_groups <- function(ngroups, nobs) {
  cat(sprintf("Number of obs: %d, groups: %s\n", nobs,
              paste(sprintf("%s, %d", names(ngroups), ngroups), collapse = "; ")))
}

# (a residual standard deviation is shown with the random effects), then the
# family's own parameters
print_scale <- function(info, sigma, digits, family_params = numeric()) {
  if (!is.null(info$scale) && !isTRUE(info$residual_sd))
    cat(sprintf("\nDispersion parameter (%s): %s\n", info$scale, format(sigma, digits = digits)))
  for (name in names(family_params))
    cat(sprintf("%s: %s\n", name, format(family_params[[name]], digits = digits)))
}

#' @rdname summary.tessivorn
#' @export
print.summary.tessivorn <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_model_header(x)
  if (x$priors) cat("(maximum a posteriori: priors on standard deviations or ranges)\n")
  cat("\n")
  print(round(x$AICtab, 1))
  print_random_effects(x$varcor, x$ngroups, x$nobs, digits, "\nRandom effects:\n")
  print_scale(x$family_info, x$sigma, digits, x$family_params)
  if (is.null(x$zi_coefficients)) {
    cat("\nFixed effects:\n")
    stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = TRUE)
  } else {
    cat("\nConditional model:\n")
    stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = TRUE)
    cat("\nZero-inflation model:\n")
    stats::printCoefmat(x$zi_coefficients, digits = digits, has.Pvalue = TRUE)
  }
  if (!is.null(x$disp_coefficients)) {
    cat("\nDispersion model (log scale):\n")
    stats::printCoefmat(x$disp_coefficients, digits = digits, has.Pvalue = TRUE)
  }
  invisible(x)
}

#' @rdname summary.tessivorn
#' @export
print.tessivorn <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_model_header(x)
  ll <- logLik(x)
  cat(sprintf("log likelihood %s  AIC %s  BIC %s  df.resid %d\n",
              format(as.numeric(ll), digits = digits + 3L),
              format(stats::AIC(ll), digits = digits + 3L),
              format(stats::BIC(ll), digits = digits + 3L), x$nobs - x$df))
  print_random_effects(VarCorr(x), group_sizes(x), x$nobs, digits, "Random effects:\n")
  print_scale(x$family_info, sigma(x), digits, family_params(x))
  if (is_zero_inflated(x)) {
    cat("Fixed effects, conditional model:\n")
    print(x$beta, digits = digits)
    cat("Fixed effects, zero-inflation model:\n")
    print(x$zi$beta, digits = digits)
  } else {
    cat("Fixed effects:\n")
    print(x$beta, digits = digits)
  }
  invisible(x)
}
