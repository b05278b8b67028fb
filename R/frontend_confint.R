# Wald confidence intervals from the covariance of the estimates.

#' Wald confidence intervals of a tessivorn fit
#'
#' Intervals for the fixed effects (link scale) and for the log standard
#' deviations and log scale parameter, or with \code{sd_scale = "natural"}
#' for the standard deviations and scale themselves (the interval
#' endpoints exponentiated). The other hyper-parameters of correlated,
#' \code{ar1()} and \code{bym2()} terms stay on their unconstrained scale.
#'
#' @param object a \code{"tessivorn"} fit.
#' @param parm names or indices of parameters (fixed effects, then the
#'   variance parameters); default all.
#' @param level the confidence level.
#' @param sd_scale \code{"log"} or \code{"natural"}: the scale of the
#'   variance parameters.
#' @param ... not used.
#' @return A matrix with one row per parameter and columns for the lower and
#'   upper limits.
#' @export
confint.tessivorn <- function(object, parm, level = 0.95, sd_scale = c("log", "natural"),
                              ...) {
  sd_scale <- match.arg(sd_scale)
  est <- c(object$beta, object$theta)
  se <- sqrt(pmax(diag(object$vcov_full), 0))
  a <- (1 - level) / 2
  q <- stats::qnorm(c(a, 1 - a))
  ci <- cbind(est + q[1L] * se, est + q[2L] * se)
  rownames(ci) <- names(est)
  colnames(ci) <- sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3L))
  if (sd_scale == "natural") {
    rows <- length(object$beta) + which(startsWith(names(object$theta), "log("))
    ci[rows, ] <- exp(ci[rows, ])
    rownames(ci)[rows] <- sub("^log\\((.*)\\)$", "\\1", rownames(ci)[rows])
  }
  if (!missing(parm)) {
    if (is.character(parm)) {
      bad <- setdiff(parm, rownames(ci))
      if (length(bad))
        stop(sprintf("parm: unknown parameter(s) %s; known: %s", paste(bad, collapse = ", "),
                     paste(rownames(ci), collapse = ", ")), call. = FALSE)
    } else if (!is.numeric(parm) || any(parm < 1 | parm > nrow(ci))) {
      stop(sprintf("parm must be names or indices in 1..%d", nrow(ci)), call. = FALSE)
    }
    ci <- ci[parm, , drop = FALSE]
  }
  ci
}
