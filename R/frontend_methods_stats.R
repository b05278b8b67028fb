# Methods of stats generics that lme4's and glmmTMB's fits have: terms and
# design matrices, deviance and residual degrees of freedom, extractAIC()
# (which drop1() and step() call on each reduced model), and the plot of
# residuals against fitted values.

#' Model terms, designs and deviance of tessivorn fits
#'
#' \code{terms()} gives the terms of the fixed effects (of the conditional
#' model, or with \code{component = "zi"} of the zero-inflation model) and
#' \code{model.matrix()} their design, or with \code{type = "random"} the
#' sparse design of the random-effect coefficients (the columns of every
#' term, in the order of the formula; \code{getME(fit, "Z")} of lme4 gives
#' the same). \code{deviance()} is minus twice the log likelihood (lme4's
#' and glmmTMB's convention for models fitted by maximum likelihood),
#' \code{df.residual()} the number of observations less the number of
#' estimated parameters, and \code{extractAIC()} the number of parameters
#' and the AIC, so that \code{drop1(fit, test = "Chisq")} gives
#' likelihood-ratio tests of each fixed-effect term. \code{plot()} draws the
#' Pearson residuals against the fitted values.
#'
#' @param x,object,fit a \code{"tessivorn"} fit.
#' @param component \code{"cond"} (the conditional model) or \code{"zi"}
#'   (the zero-inflation model).
#' @param type \code{"fixed"} or \code{"random"}.
#' @param scale not used (part of the generic).
#' @param k the penalty per parameter.
#' @param ... for \code{plot()}, graphical arguments of
#'   \code{\link[graphics]{plot.default}}; otherwise not used.
#' @return \code{terms()}: a \code{"terms"} object; \code{model.matrix()}: a
#'   matrix, or a sparse \code{"dgCMatrix"} for \code{type = "random"};
#'   \code{deviance()}, \code{df.residual()}: a number;
#'   \code{extractAIC()}: \code{c(df, AIC)}; \code{plot()}: \code{x},
#'   invisibly.
#' @examples
#' \donttest{
#' data(cbpp, package = "lme4")
#' fit <- tessivorn(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                  data = cbpp, family = binomial)
#' drop1(fit, test = "Chisq")
#' dim(model.matrix(fit, type = "random"))
#' plot(fit)
#' }
#' @name tessivorn_stats_methods
#' @importFrom stats deviance df.residual extractAIC model.matrix terms
NULL

#' @rdname tessivorn_stats_methods
#' @export
terms.tessivorn <- function(x, component = c("cond", "zi"), ...) {
  if (match.arg(component) == "zi") zero_inflation_part(x)$terms else x$fixed_terms
}

#' @rdname tessivorn_stats_methods
#' @export
model.matrix.tessivorn <- function(object, type = c("fixed", "random"),
                                   component = c("cond", "zi"), ...) {
  if (match.arg(type) == "random") return(random_design(object$re_terms, nrow(object$X)))
  if (match.arg(component) == "zi") zero_inflation_part(object)$X else object$X
}

zero_inflation_part <- function(object) {
  if (!is_zero_inflated(object)) stop("the fit has no zero-inflation model", call. = FALSE)
  object$zi
}

#' @rdname tessivorn_stats_methods
#' @export
deviance.tessivorn <- function(object, ...) -2 * as.numeric(logLik(object))

#' @rdname tessivorn_stats_methods
#' @export
df.residual.tessivorn <- function(object, ...) {
  nobs(object) - attr(logLik(object), "df")
}

#' @rdname tessivorn_stats_methods
#' @export
extractAIC.tessivorn <- function(fit, scale = 0, k = 2, ...) {
  ll <- logLik(fit)
  df <- attr(ll, "df")
  c(df, -2 * as.numeric(ll) + k * df)
}

#' @rdname tessivorn_stats_methods
#' @export
plot.tessivorn <- function(x, ...) {
  res <- residuals.tessivorn(x, type = "pearson")
  args <- utils::modifyList(list(x = fitted.tessivorn(x), y = res, xlab = "Fitted values",
                                 ylab = "Pearson residuals"), list(...))
  do.call(graphics::plot, args)
  graphics::abline(h = 0, lty = 2)
  invisible(x)
}
