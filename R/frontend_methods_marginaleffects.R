# marginaleffects support: the four methods marginaleffects needs of a model
# class (coefficients, setting them, their covariance, predictions on new
# data), registered on its generics when it is loaded. The coefficients are
# the fixed effects followed by the zero-inflation ones ("zi~<column>");
# predictions are those of predict() with the fixed effects set.

#' marginaleffects support for tessivorn fits
#'
#' With marginaleffects installed, \code{predictions()}, \code{slopes()},
#' \code{comparisons()} and their averages work on tessivorn fits: standard
#' errors come from the delta method over the fixed effects (and
#' zero-inflation coefficients) with \code{vcov(fit)}. Predictions include
#' the random effects at their conditional modes unless
#' \code{re.form = NA} is passed on to \code{predict()}; \code{type} is
#' that of \code{\link{predict.tessivorn}()} (default \code{"response"}).
#' When marginaleffects is loaded, \code{"tessivorn"} is added to its option
#' \code{marginaleffects_model_classes}, the way marginaleffects accepts
#' model classes of other packages.
#'
#' @param model a \code{"tessivorn"} fit.
#' @param coefs named coefficients, as \code{get_coef()} returns them.
#' @param newdata a data frame.
#' @param type the type of prediction.
#' @param ... passed on to \code{predict()}.
#' @return \code{get_coef()}: a named vector; \code{set_coef()}: the fit
#'   with those coefficients; \code{get_vcov()}: a matrix;
#'   \code{get_predict()}: a data frame with \code{rowid} and
#'   \code{estimate}.
#' @name tessivorn_marginaleffects
NULL

#' @rdname tessivorn_marginaleffects
get_coef.tessivorn <- function(model, ...) {
  c(model$beta, zi_coefficients(model))
}

#' @rdname tessivorn_marginaleffects
set_coef.tessivorn <- function(model, coefs, ...) {
  model$beta[] <- coefs[names(model$beta)]
  if (is_zero_inflated(model)) model$zi$beta[] <- coefs[zi_coef_names(model$zi$beta)]
  model
}

#' @rdname tessivorn_marginaleffects
get_vcov.tessivorn <- function(model, ...) mean_vcov(model)

#' @rdname tessivorn_marginaleffects
get_predict.tessivorn <- function(model, newdata = NULL, type = "response", ...) {
  args <- list(...)
  re.form <- if ("re.form" %in% names(args)) args$re.form
  pred <- predict.tessivorn(model, newdata = newdata, type = type, re.form = re.form,
                            allow.new.levels = isTRUE(args$allow.new.levels))
  data.frame(rowid = if (!is.null(newdata) && "rowid" %in% names(newdata)) newdata$rowid
                     else seq_along(pred),
             estimate = unname(pred))
}
