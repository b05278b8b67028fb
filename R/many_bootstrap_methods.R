# Summaries of "tessivorn_bootstrap" objects: bias, standard errors and
# percentile intervals over the replicates that succeeded.

#' Methods for bootstrap results
#'
#' \code{summary()} gives, for every component of the statistic, the value
#' for the fit, the bootstrap bias (mean of the replicates minus that
#' value), the bootstrap standard error, and the percentile interval at
#' \code{level}; \code{confint()} the percentile intervals alone (quantiles
#' of the replicates, \code{\link[stats]{quantile}} type 7).
#' \code{as.data.frame()} gives the successful replicates, one row each,
#' with their replicate number. Failed replicates are left out of all of
#' these and reported by \code{print()} and \code{summary()}.
#'
#' @param object,x a \code{"tessivorn_bootstrap"} object (from
#'   \code{\link{bootstrap}()}) or its summary.
#' @param parm names or indices of components of the statistic; default all.
#' @param level the confidence level.
#' @param digits significant digits printed.
#' @param row.names,optional not used.
#' @param ... not used.
#' @return \code{summary()}: an object of class
#'   \code{"summary.tessivorn_bootstrap"} with \code{table} (columns
#'   \code{original}, \code{bias}, \code{std.error}, and the interval limits)
#'   and the numbers of replicates; \code{confint()}: a matrix with the lower
#'   and upper limits; \code{as.data.frame()}: a data frame.
#' @name tessivorn_bootstrap_methods
NULL

# The successful replicates.
successful_replicates <- function(object) {
  object$t[!seq_len(object$nsim) %in% object$failed$replicate, , drop = FALSE]
}

#' @rdname tessivorn_bootstrap_methods
#' @export
confint.tessivorn_bootstrap <- function(object, parm, level = 0.95, ...) {
  check_level(level)
  reps <- successful_replicates(object)
  idx <- if (missing(parm)) seq_along(object$t0) else resolve_parm(parm, names(object$t0), "parm")
  a <- (1 - level) / 2
  ci <- if (nrow(reps)) t(apply(reps[, idx, drop = FALSE], 2L, stats::quantile,
                                probs = c(a, 1 - a), names = FALSE))
    else matrix(NA_real_, length(idx), 2L)
  dimnames(ci) <- list(names(object$t0)[idx] %||% as.character(idx), percent_labels(a))
  ci
}

#' @rdname tessivorn_bootstrap_methods
#' @export
summary.tessivorn_bootstrap <- function(object, level = 0.95, ...) {
  reps <- successful_replicates(object)
  table <- cbind(original = object$t0, bias = colMeans(reps) - object$t0,
                 std.error = apply(reps, 2L, stats::sd), confint(object, level = level))
  rownames(table) <- names(object$t0) %||% seq_along(object$t0)
  structure(list(table = table, nsim = object$nsim, succeeded = nrow(reps),
                 failed = object$failed, warnings = object$warnings, level = level),
            class = "summary.tessivorn_bootstrap")
}

#' @rdname tessivorn_bootstrap_methods
#' @export
print.summary.tessivorn_bootstrap <- function(x, digits = max(3L, getOption("digits") - 3L),
                                              ...) {
  cat(sprintf("Parametric bootstrap: %d of %d refits succeeded\n", x$succeeded, x$nsim))
  print(x$table, digits = digits)
  print_replicate_messages(x$failed, "failed")
  print_replicate_messages(x$warnings, "gave warnings")
  invisible(x)
}

#' @rdname tessivorn_bootstrap_methods
#' @export
print.tessivorn_bootstrap <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(summary(x), digits = digits)
  invisible(x)
}

#' @rdname tessivorn_bootstrap_methods
#' @export
as.data.frame.tessivorn_bootstrap <- function(x, row.names = NULL, optional = FALSE, ...) {
  keep <- setdiff(seq_len(x$nsim), x$failed$replicate)
  reps <- x$t[keep, , drop = FALSE]
  colnames(reps) <- names(x$t0) %||% paste0("t", seq_along(x$t0))
  data.frame(replicate = keep, reps, check.names = FALSE)
}

print_replicate_messages <- function(messages, what, show = 10L) {
  if (!nrow(messages)) return(invisible())
  reps <- unique(messages$replicate)
  cat(sprintf("%d replicate%s %s:\n", length(reps), if (length(reps) > 1L) "s" else "", what))
  shown <- utils::head(messages, show)
  cat(sprintf("  replicate %d: %s\n", shown$replicate, shown$message), sep = "")
  if (nrow(messages) > show) cat(sprintf("  ... and %d more\n", nrow(messages) - show))
  invisible()
}
