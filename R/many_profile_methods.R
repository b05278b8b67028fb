# Intervals from likelihood profiles and their printing.

#' Profile intervals and printing
#'
#' \code{confint()} of a \code{\link[=profile.tessivorn]{profile}} gives, for
#' each profiled parameter, the values where the signed square root of the
#' deviance difference crosses \eqn{\mp z_{(1+level)/2}}, found on a cubic
#' spline through the profile points; a side that does not reach it gives
#' \code{NA}.
#'
#' @param object,x a \code{"tessivorn_profile"} object.
#' @param parm names or indices of profiled parameters; default all.
#' @param level the confidence level, at most the profile's.
#' @param digits significant digits printed.
#' @param ... not used.
#' @return \code{confint()}: a matrix with one row per parameter and the
#'   lower and upper limits.
#' @name tessivorn_profile_methods
NULL

#' @rdname tessivorn_profile_methods
#' @export
confint.tessivorn_profile <- function(object, parm, level = attr(object, "level"), ...) {
  check_level(level)
  if (level > attr(object, "level") + 1e-12)
    stop(sprintf("the profile reaches level %g; profile() again with level = %g",
                 attr(object, "level"), level), call. = FALSE)
  est <- attr(object, "estimates")
  idx <- if (missing(parm)) seq_along(est) else resolve_parm(parm, names(est), "parm")
  z <- stats::qnorm((1 + level) / 2)
  ci <- t(vapply(idx, function(k) {
    p <- object[object$parameter == names(est)[k], , drop = FALSE]
    c(profile_limit(p$value, p$zeta, est[[k]], -z), profile_limit(p$value, p$zeta, est[[k]], z))
  }, numeric(2)))
  dimnames(ci) <- list(names(est)[idx], percent_labels((1 - level) / 2))
  ci
}

# The value where zeta, interpolated by a cubic spline through the points
# (value increasing), first crosses `target` going out from zeta = 0.
profile_limit <- function(value, zeta, estimate, target) {
  o <- order(value)
  value <- value[o]
  zeta <- zeta[o]
  centre <- which.min(abs(value - estimate))
  side <- if (target > 0) seq(centre, length(value)) else seq(centre, 1L)
  past <- side[abs(zeta[side]) >= abs(target)]
  if (!length(past)) return(NA_real_)
  j <- past[1L]
  before <- side[match(j, side) - 1L]
  f <- stats::splinefun(value, zeta, method = "fmm")
  stats::uniroot(function(v) f(v) - target, sort(value[c(before, j)]), tol = 1e-10)$root
}

#' @rdname tessivorn_profile_methods
#' @export
print.tessivorn_profile <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  level <- attr(x, "level")
  cat(sprintf("Likelihood profile to level %g (points: as.data.frame())\n", level))
  counts <- table(factor(x$parameter, levels = names(attr(x, "estimates"))))
  print(cbind(estimate = attr(x, "estimates"), points = as.vector(counts), confint(x)),
        digits = digits)
  messages <- attr(x, "messages")
  if (nrow(messages)) {
    cat("Stopped early:\n")
    cat(sprintf("  %s (%s): %s\n", messages$parameter, messages$direction, messages$message),
        sep = "")
  }
  invisible(x)
}
