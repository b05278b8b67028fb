# Fits at the boundary of the parameter space: a standard deviation
# estimated at (numerically) zero. As in lme4, the scale is relative to the
# residual standard deviation of Gaussian responses.

# Relative standard deviation below which a fit is singular (lme4's default
# tolerance of isSingular()).
singular_tolerance <- 1e-4

relative_sds <- function(object) {
  sds <- object$sd
  if (identical(object$family, "gaussian") && length(object$scale)) sds / object$scale else sds
}

# Names of the standard deviations at the boundary.
singular_sds <- function(object, tol = singular_tolerance) {
  sds <- relative_sds(object)
  names(sds)[is.finite(sds) & sds < tol]
}

# The message lme4 gives at fit time, naming the standard deviations at 0;
# of class "tessivorn_singular" so that a caller refitting many times can
# muffle it.
note_singular <- function(object) {
  at_zero <- singular_sds(object)
  if (!length(at_zero)) return(invisible())
  text <- sprintf("boundary (singular) fit: the standard deviation of %s is estimated at 0; see help('isSingular')\n",
                  paste(at_zero, collapse = ", "))
  message(structure(class = c("tessivorn_singular", "message", "condition"),
                    list(message = text, call = NULL)))
}

#' Parts of a tessivorn fit for lme4's isSingular()
#'
#' \code{lme4::isSingular(fit)} works on tessivorn fits through this
#' method: \code{"theta"} gives the standard deviations of the random
#' effects (relative to the residual standard deviation for Gaussian
#' responses) and \code{"lower"} their lower bounds (0). A fit is singular
#' when one of them is below the tolerance (lme4's \code{1e-4}); tessivorn()
#' says so with a message when it fits such a model. Correlations at
#' \eqn{\pm 1} are not looked at.
#'
#' @param object a \code{"tessivorn"} fit.
#' @param name \code{"theta"} or \code{"lower"}.
#' @param ... not used.
#' @return A named numeric vector.
#' @examplesIf requireNamespace("lme4", quietly = TRUE)
#' d <- data.frame(g = factor(rep(1:6, each = 5)), y = rnorm(30))
#' fit <- tessivorn(y ~ 1 + (1 | g), data = d, family = gaussian)
#' lme4::isSingular(fit)
#' @name getME.tessivorn
#' @rawNamespace S3method(lme4::getME, tessivorn)
getME.tessivorn <- function(object, name, ...) {
  if (!is.character(name) || length(name) != 1L || !name %in% c("theta", "lower"))
    stop("getME() of a tessivorn fit gives \"theta\" or \"lower\"", call. = FALSE)
  sds <- relative_sds(object)
  if (name == "theta") sds else stats::setNames(rep(0, length(sds)), names(sds))
}
