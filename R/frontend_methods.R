# Accessor methods of "tessivorn" fits.

#' Methods for tessivorn fits
#'
#' \code{logLik()} is the complete Laplace log likelihood (with \code{df}
#' the number of fixed effects and variance parameters, and \code{nobs}, so
#' \code{AIC()} and \code{BIC()} work); \code{fixef()} the fixed effects, or
#' for a zero-inflated fit \code{list(cond = , zi = )} with those of the
#' conditional and the zero-inflation model, and \code{disp} those of a
#' dispersion model (as glmmTMB);
#' \code{sigma()} the residual standard deviation (gaussian), the dispersion
#' \eqn{\phi} (nbinom2, Dirichlet-multinomial) or 1; \code{vcov()} the
#' covariance of the fixed effects from the Hessian of the log likelihood,
#' followed by the zero-inflation coefficients (named \code{"zi~<column>"})
#' of a zero-inflated fit and those of a dispersion model other than
#' \code{~1} (named \code{"d~<column>"}, as in glmmTMB), with
#' \code{full = TRUE} also of the log-scale variance parameters and any
#' \code{psi} of the family.
#'
#' @param object,x a \code{"tessivorn"} fit.
#' @param full also the log-scale variance parameters.
#' @param ... not used.
#' @name tessivorn_methods
NULL

#' @rdname tessivorn_methods
#' @export
logLik.tessivorn <- function(object, ...) {
  structure(object$log_lik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @rdname tessivorn_methods
#' @export
nobs.tessivorn <- function(object, ...) object$nobs

#' @rdname tessivorn_methods
#' @method fixef tessivorn
#' @export
fixef.tessivorn <- function(object, ...) {
  if (is.null(object$zi) && is.null(object$disp)) return(object$beta)
  c(list(cond = object$beta, zi = object$zi$beta), if (!is.null(object$disp))
    list(disp = object$disp$beta))
}

#' @rdname tessivorn_methods
#' @export
sigma.tessivorn <- function(object, ...) {
  if (!is.null(object$scale)) return(object$scale)
  # a dispersion predictor of its intercept alone is one dispersion parameter
  disp <- object$disp
  if (!is.null(disp$beta) && identical(colnames(disp$X), "(Intercept)"))
    return(exp(unname(disp$beta)))
  1
}

#' @rdname tessivorn_methods
#' @export
vcov.tessivorn <- function(object, full = FALSE, ...) {
  if (!is.logical(full) || length(full) != 1L || is.na(full))
    stop("full must be TRUE or FALSE", call. = FALSE)
  if (full) return(object$vcov_full)
  keep <- c(names(object$beta), zi_coef_names(object$zi$beta), disp_coef_names(object))
  object$vcov_full[keep, keep, drop = FALSE]
}

# Covariance of the fixed effects of the mean: the conditional and the
# zero-inflation model (what predictions and scores are built from).
mean_vcov <- function(object) {
  keep <- c(names(object$beta), zi_coef_names(object$zi$beta))
  object$vcov_full[keep, keep, drop = FALSE]
}

# Names of the coefficients of a dispersion model in vcov(): none when the
# dispersion is a single parameter (dispformula ~1), as in glmmTMB.
disp_coef_names <- function(object) {
  beta <- object$disp$beta
  if (length(beta) && !identical(names(beta), "(Intercept)")) paste0("d~", names(beta))
  else character()
}

#' @rdname tessivorn_methods
#' @export
family.tessivorn <- function(object, ...) object$family

#' @rdname tessivorn_methods
#' @export
formula.tessivorn <- function(x, ...) x$formula

#' @rdname tessivorn_methods
#' @param formula a \code{"tessivorn"} fit (the argument name of the generic).
#' @export
model.frame.tessivorn <- function(formula, ...) formula$frame

# Number of levels of each grouping variable.
group_sizes <- function(object) {
  e <- object$effects
  vapply(split(e$grp, factor(e$grpvar, levels = unique(e$grpvar))),
         function(g) length(unique(g)), 1L)
}
