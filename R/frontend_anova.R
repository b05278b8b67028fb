# anova() of tessivorn fits: likelihood-ratio tests of nested models.

#' Likelihood-ratio tests of nested tessivorn fits
#'
#' Compares two or more fits of the same data, in the layout of lme4's
#' \code{anova()}: the fits are ordered by their number of parameters and
#' each is tested against the previous one with the likelihood-ratio
#' statistic \eqn{2 (\ell_1 - \ell_0)} referred to a \eqn{\chi^2}
#' distribution with the difference in the numbers of parameters as degrees
#' of freedom. Whether the models are nested is the user's responsibility;
#' the fits must have the same number of observations and the same response.
#' The test of a variance at zero is conservative (the null value is on the
#' boundary). Fits with priors are compared by their log likelihoods, not
#' their log posteriors.
#'
#' @param object a \code{"tessivorn"} fit.
#' @param ... further \code{"tessivorn"} fits.
#' @return A data frame of class \code{c("anova", "data.frame")} with
#'   columns \code{npar}, \code{AIC}, \code{BIC}, \code{logLik},
#'   \code{deviance}, \code{Chisq}, \code{Df} and \code{Pr(>Chisq)}, one row
#'   per fit, named by the arguments.
#' @examples
#' \donttest{
#' set.seed(1)
#' d <- data.frame(g = factor(rep(1:10, each = 10)), x = rnorm(100))
#' d$y <- rpois(100, exp(0.5 + 0.3 * d$x + rnorm(10, sd = 0.5)[d$g]))
#' fit0 <- tessivorn(y ~ 1 + (1 | g), data = d, family = poisson)
#' fit1 <- tessivorn(y ~ x + (1 | g), data = d, family = poisson)
#' anova(fit0, fit1)
#' }
#' @export
anova.tessivorn <- function(object, ...) {
  fits <- c(list(object), list(...))
  # the same fit given twice (anova(fit, fit)) keeps one row per argument
  labels <- make.unique(vapply(as.list(match.call(expand.dots = TRUE))[-1L], deparse1, ""))
  if (length(fits) < 2L)
    stop("anova() of tessivorn fits compares two or more nested fits; give the other fits as further arguments",
         call. = FALSE)
  is_fit <- vapply(fits, inherits, logical(1), "tessivorn")
  if (!all(is_fit))
    stop(sprintf("anova() compares tessivorn fits; %s is not one",
                 labels[which(!is_fit)[1L]]), call. = FALSE)
  n <- vapply(fits, nobs, numeric(1))
  if (any(n != n[1L]))
    stop(sprintf("the fits have different numbers of observations (%s): they are not fits of the same data",
                 paste(n, collapse = ", ")), call. = FALSE)
  same_y <- vapply(fits, function(f) isTRUE(all.equal(unname(as.matrix(f$y)),
                                                       unname(as.matrix(object$y)))),
                   logical(1))
  if (!all(same_y))
    stop(sprintf("%s has a different response than %s: the fits are not of the same data",
                 labels[which(!same_y)[1L]], labels[1L]), call. = FALSE)
  by_size <- order(vapply(fits, function(f) f$df, numeric(1)))
  fits <- fits[by_size]
  npar <- vapply(fits, function(f) f$df, numeric(1))
  ll <- vapply(fits, function(f) f$log_lik, numeric(1))
  chisq <- c(NA, 2 * diff(ll))
  df <- c(NA, diff(npar))
  p <- ifelse(!is.na(df) & df > 0, stats::pchisq(chisq, df, lower.tail = FALSE), NA_real_)
  table <- data.frame(npar = npar, AIC = -2 * ll + 2 * npar,
                      BIC = -2 * ll + log(n[1L]) * npar, logLik = ll,
                      deviance = -2 * ll, Chisq = chisq, Df = df, `Pr(>Chisq)` = p,
                      row.names = labels[by_size], check.names = FALSE)
  models <- vapply(fits, function(f) deparse1(f$formula), "")
  structure(table, heading = c("Data: same for all fits\nModels:",
                               paste0(labels[by_size], ": ", models, collapse = "\n")),
            class = c("anova", "data.frame"))
}
