# Variance components: the standard deviation of every random-effect term
# column, and the residual scale.

#' Variance components of a tessivorn fit
#'
#' @param x a \code{"tessivorn"} fit, or for \code{print()} the result of
#'   \code{VarCorr()}.
#' @param sigma not used (part of the generic).
#' @param digits number of significant digits printed.
#' @param ... not used.
#' @return A data frame of class \code{"VarCorr.tessivorn"} with columns
#'   \code{grp} (grouping variable, or \code{"Residual"} for the gaussian
#'   residual standard deviation), \code{var} (term column), \code{variance}
#'   and \code{sd}. Its attribute \code{"correlation"} holds, by term
#'   label, the correlation matrix of correlated effects \code{(x | g)},
#'   \code{c(rho = )} of \code{ar1()} terms (correlation per unit of time)
#'   and \code{c(phi = )} of \code{bym2()} terms (the structured share of
#'   the variance); \code{print()} shows them in the \code{Corr} columns. The nbinom2 and Dirichlet-multinomial dispersion is
#'   \code{sigma()}.
#' @method VarCorr tessivorn
#' @export
VarCorr.tessivorn <- function(x, sigma = 1, ...) {
  rows <- lapply(x$re_terms, function(t) {
    sd <- x$sd[t$sd_names]
    var <- vapply(seq_along(t$sd_names), function(s) {
      cols <- unique(t$effects$term[as.vector(
        Matrix::rowSums(abs(t$expand[, t$sd_index == s, drop = FALSE])) > 0)])
      if (length(cols) == 1L) cols else t$label
    }, "")
    data.frame(grp = t$grpvar, var = var, variance = unname(sd)^2, sd = unname(sd),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, c(list(data.frame(grp = character(), var = character(),
                                           variance = numeric(), sd = numeric())), rows))
  if (isTRUE(x$family_info$residual_sd))
    out <- rbind(out, data.frame(grp = "Residual", var = "", variance = x$scale^2,
                                 sd = x$scale, stringsAsFactors = FALSE))
  rownames(out) <- NULL
  structure(out, correlation = structure_summaries(x), rows = vapply(x$re_terms, function(t)
    length(t$sd_names), 1L), class = c("VarCorr.tessivorn", "data.frame"))
}

#' @rdname VarCorr.tessivorn
#' @export
print.VarCorr.tessivorn <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  d <- data.frame(Groups = x$grp, Name = x$var,
                  Variance = format(x$variance, digits = digits),
                  Std.Dev. = format(x$sd, digits = digits), check.names = FALSE)
  correlations <- correlation_columns(x, digits)
  if (!is.null(correlations)) d <- cbind(d, correlations)
  print(d, row.names = FALSE, right = FALSE)
  invisible(x)
}

# The variance components and group sizes in print() and summary(); a
# model without random effects shows its residual sd (gaussian) and the
# number of observations.
print_random_effects <- function(varcor, ngroups, nobs, digits, heading) {
  if (length(ngroups)) {
    cat(heading)
    print(varcor, digits = digits)
    print_groups(ngroups, nobs)
  } else {
    if (nrow(varcor))
      cat(sprintf("\nResidual standard deviation: %s\n", format(varcor$sd, digits = digits)))
    cat(sprintf("Number of obs: %d\n", nobs))
  }
  invisible(varcor)
}
