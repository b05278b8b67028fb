# Caterpillar plot of the conditional modes returned by ranef().

#' Caterpillar plot of random effects
#'
#' Plots the conditional modes of \code{ranef(fit)} with intervals of
#' \eqn{\pm} \code{level}-quantile conditional standard deviations (1.96 by
#' default), one panel per grouping variable and term, levels sorted by
#' their mode. Uses base graphics; the panels are laid out with
#' \code{par(mfrow)}, which is restored afterwards.
#'
#' @param x the result of \code{\link[=ranef.tessivorn]{ranef}()} of a
#'   \code{"tessivorn"} fit.
#' @param level coverage of the intervals.
#' @param max_labels levels are labelled on the axis when a panel has at
#'   most this many.
#' @param ... further graphical arguments of \code{\link[graphics]{plot}}.
#' @return \code{x}, invisibly.
#' @examples
#' \donttest{
#' set.seed(1)
#' d <- data.frame(g = factor(rep(1:10, each = 10)), x = rnorm(100))
#' d$y <- rpois(100, exp(0.5 + 0.3 * d$x + rnorm(10, sd = 0.5)[d$g]))
#' fit <- tessivorn(y ~ x + (1 | g), data = d, family = poisson)
#' plot(ranef(fit))
#' }
#' @export
plot.ranef.tessivorn <- function(x, level = 0.95, max_labels = 40L, ...) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("level must be a single number between 0 and 1", call. = FALSE)
  z <- stats::qnorm((1 + level) / 2)
  panels <- unlist(lapply(names(x), function(g) lapply(names(x[[g]]), function(term)
    list(grpvar = g, term = term, mode = x[[g]][[term]],
         sd = attr(x[[g]], "condsd")[[term]], levels = rownames(x[[g]])))),
    recursive = FALSE)
  n_col <- ceiling(sqrt(length(panels)))
  old <- graphics::par(mfrow = c(ceiling(length(panels) / n_col), n_col))
  on.exit(graphics::par(old))
  for (p in panels) caterpillar_panel(p, z, max_labels, ...)
  invisible(x)
}

caterpillar_panel <- function(p, z, max_labels, ...) {
  keep <- !is.na(p$mode)
  ord <- order(p$mode[keep])
  mode <- p$mode[keep][ord]
  lower <- mode - z * p$sd[keep][ord]
  upper <- mode + z * p$sd[keep][ord]
  at <- seq_along(mode)
  graphics::plot(mode, at, xlim = range(lower, upper, 0, finite = TRUE), yaxt = "n",
                 pch = 19, cex = 0.6, xlab = "conditional mode", ylab = "",
                 main = paste0(p$grpvar, ": ", p$term), ...)
  graphics::segments(lower, at, upper, at)
  graphics::abline(v = 0, lty = 2, col = "grey50")
  if (length(mode) <= max_labels)
    graphics::axis(2, at = at, labels = p$levels[keep][ord], las = 1, cex.axis = 0.7)
}
