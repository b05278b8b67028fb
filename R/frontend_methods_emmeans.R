# emmeans support: recover_data() and emm_basis() methods, registered on
# emmeans' generics when emmeans is loaded. The conditional model is on the
# family's link scale; the zero-inflation model (component = "zi") on the
# logit scale of the zero-inflation probability.

#' emmeans support for tessivorn fits
#'
#' With emmeans installed, \code{emmeans()}, \code{emtrends()},
#' \code{contrast()} and the other functions of emmeans work on tessivorn
#' fits. Estimated marginal means are on the link scale of the conditional
#' model (\code{type = "response"} or \code{regrid()} back-transforms
#' them); \code{component = "zi"} gives those of the zero-inflation model
#' (logit of the zero-inflation probability). Degrees of freedom are
#' \code{df.residual(fit)} for gaussian fits and infinite (z tests)
#' otherwise. Fixed-effect columns dropped as aliased are non-estimable.
#'
#' @param object a \code{"tessivorn"} fit.
#' @param trms,xlev,grid supplied by emmeans.
#' @param component \code{"cond"} or \code{"zi"}.
#' @param vcov. a covariance matrix of the coefficients to use instead of
#'   \code{vcov(fit)}.
#' @param ... passed on by emmeans.
#' @return See \code{emmeans::recover_data()} and \code{emmeans::emm_basis()}.
#' @examples
#' \donttest{
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   data(cbpp, package = "lme4")
#'   fit <- tessivorn(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                    data = cbpp, family = binomial)
#'   emm <- emmeans::emmeans(fit, ~ period, type = "response")
#'   emmeans::contrast(emm, "trt.vs.ctrl")
#' }
#' }
#' @name tessivorn_emmeans
NULL

#' @rdname tessivorn_emmeans
recover_data.tessivorn <- function(object, component = c("cond", "zi"), ...) {
  component <- match.arg(component)
  trms <- stats::delete.response(terms.tessivorn(object, component))
  emmeans::recover_data(object$call, trms, attr(object$frame, "na.action"),
                        frame = object$frame, ...)
}

#' @rdname tessivorn_emmeans
emm_basis.tessivorn <- function(object, trms, xlev, grid, component = c("cond", "zi"),
                                vcov., ...) {
  component <- match.arg(component)
  part <- if (component == "cond")
    list(beta = object$beta, contrasts = object$contrasts, coef_names = names(object$beta),
         family = object$family)
  else list(beta = zero_inflation_part(object)$beta, contrasts = object$zi$contrasts,
            coef_names = zi_coef_names(object$zi$beta), family = stats::binomial())
  contrasts <- part$contrasts
  X <- stats::model.matrix(trms, stats::model.frame(trms, grid, na.action = stats::na.pass,
                                                     xlev = xlev),
                           contrasts.arg = contrasts)
  V <- if (missing(vcov.)) vcov.tessivorn(object)[part$coef_names, part$coef_names, drop = FALSE]
    else as.matrix(vcov.)
  dimnames(V) <- list(names(part$beta), names(part$beta))
  # columns dropped as aliased are not estimable
  bhat <- stats::setNames(rep(NA_real_, ncol(X)), colnames(X))
  bhat[names(part$beta)] <- part$beta
  nbasis <- if (anyNA(bhat)) {
    estimability::nonest.basis(stats::model.matrix(trms, object$frame,
                                                   contrasts.arg = contrasts))
  } else estimability::all.estble
  gaussian <- isTRUE(object$family_info$residual_sd)
  list(X = X, bhat = bhat, nbasis = nbasis, V = V,
       dffun = function(k, dfargs) dfargs$df,
       dfargs = list(df = if (gaussian) df.residual.tessivorn(object) else Inf),
       misc = emmeans::.std.link.labels(part$family, list()))
}
