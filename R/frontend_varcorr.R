# Variance components in lme4's layout: one covariance matrix per random-effect
# term, named by its grouping variable, with the table of standard deviations
# for printing and as.data.frame().

#' Variance components of a tessivorn fit
#'
#' \code{VarCorr()} returns the variance components in the layout of lme4's
#' \code{VarCorr()}: a list with one covariance matrix per random-effect
#' term, named by its grouping variable (\code{VarCorr(fit)$Subject};
#' repeated names are made unique as \code{"Subject.1"}), each with
#' attributes \code{"stddev"} and \code{"correlation"}, and attribute
#' \code{"sc"}, the residual standard deviation of a gaussian fit (1
#' otherwise). A structured term (\code{rw1()}, \code{icar()}, ...) has a
#' 1 x 1 matrix holding the square of its standard deviation.
#'
#' \code{as.data.frame()} gives the table of all standard deviations:
#' columns \code{grp} (grouping variable, or \code{"Residual"} for the
#' gaussian residual standard deviation), \code{var} (term column),
#' \code{variance} and \code{sd}; these columns can also be read directly
#' from the result (\code{VarCorr(fit)$sd}). Attribute \code{"correlation"}
#' of the result holds, by term label, the correlation matrix of correlated
#' effects \code{(x | g)}, \code{c(rho = )} of \code{ar1()} terms
#' (correlation per unit of time), \code{c(phi = )} of \code{bym2()}
#' terms (the structured share of the variance) and \code{c(range = )} of
#' \code{spde()} fields (with \code{rho_time} for an AR(1) in time);
#' \code{print()} shows them in the \code{Corr} columns. The nbinom2 and Dirichlet-multinomial
#' dispersion is \code{sigma()}.
#'
#' @param x a \code{"tessivorn"} fit, or the result of \code{VarCorr()}.
#' @param sigma not used (part of the generic).
#' @param digits number of significant digits printed.
#' @param row.names,optional not used.
#' @param name a grouping variable (or a column of the table).
#' @param ... not used.
#' @return An object of class \code{"VarCorr.tessivorn"} (see Details).
#' @examples
#' \donttest{
#' data(sleepstudy, package = "lme4")
#' fit <- tessivorn(Reaction ~ Days + (Days | Subject), data = sleepstudy)
#' VarCorr(fit)
#' VarCorr(fit)$Subject            # covariance matrix of the Subject effects
#' as.data.frame(VarCorr(fit))
#' }
#' @method VarCorr tessivorn
#' @export
VarCorr.tessivorn <- function(x, sigma = 1, ...) {
  summaries <- structure_summaries(x)
  matrices <- lapply(x$re_terms, function(t) term_covariance(x, t, summaries[[t$label]]))
  names(matrices) <- make.unique(vapply(x$re_terms, `[[`, "", "grpvar"))
  residual_sd <- isTRUE(x$family_info$residual_sd)
  structure(matrices, sc = if (residual_sd) sigma(x) else 1, useSc = residual_sd,
            correlation = summaries, table = variance_table(x, matrices, summaries),
            class = "VarCorr.tessivorn")
}

# Covariance matrix of a term's columns: sd_i sd_j cor_ij for correlated
# effects, the squared standard deviations on the diagonal otherwise.
term_covariance <- function(fit, term, summary) {
  sd <- unname(fit$sd[term$sd_names])
  cols <- term_columns(term)
  cor <- if (is.matrix(summary)) unname(summary) else diag(length(sd))
  dimnames(cor) <- list(cols, cols)
  structure(sd * t(sd * cor), dimnames = list(cols, cols),
            stddev = stats::setNames(sd, cols), correlation = cor)
}

# Name of each standard deviation of a term: the term column it scales, or
# the term's label when it scales several (structured terms).
term_columns <- function(term) {
  vapply(seq_along(term$sd_names), function(s) {
    cols <- unique(term$effects$term[as.vector(
      Matrix::rowSums(abs(term$expand[, term$sd_index == s, drop = FALSE])) > 0)])
    if (length(cols) == 1L) cols else term$label
  }, "")
}

# The long table behind print() and as.data.frame().
variance_table <- function(fit, matrices, summaries) {
  rows <- Map(function(t, m) {
    sd <- attr(m, "stddev")
    data.frame(grp = t$grpvar, var = names(sd), variance = unname(sd)^2, sd = unname(sd),
               stringsAsFactors = FALSE)
  }, fit$re_terms, matrices)
  # a model without random-effect terms has no rows but the residual's
  out <- do.call(rbind, c(list(data.frame(grp = character(), var = character(),
                                           variance = numeric(), sd = numeric())), rows))
  if (isTRUE(fit$family_info$residual_sd))
    out <- rbind(out, data.frame(grp = "Residual", var = "", variance = fit$scale^2,
                                 sd = fit$scale, stringsAsFactors = FALSE))
  rownames(out) <- NULL
  structure(out, correlation = summaries,
            rows = vapply(fit$re_terms, function(t) length(t$sd_names), 1L))
}

#' @rdname VarCorr.tessivorn
#' @export
as.data.frame.VarCorr.tessivorn <- function(x, row.names = NULL, optional = FALSE, ...) {
  table <- attr(x, "table")
  attr(table, "correlation") <- attr(table, "rows") <- NULL
  table
}

#' @rdname VarCorr.tessivorn
#' @export
`$.VarCorr.tessivorn` <- function(x, name) {
  # a grouping variable as in lme4; the columns of the table as before
  if (name %in% names(x)) .subset2(x, name) else .subset2(attr(x, "table"), name)
}

#' @rdname VarCorr.tessivorn
#' @export
print.VarCorr.tessivorn <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  table <- attr(x, "table")
  d <- data.frame(Groups = table$grp, Name = table$var,
                  Variance = format(table$variance, digits = digits),
                  Std.Dev. = format(table$sd, digits = digits), check.names = FALSE)
  correlations <- correlation_columns(table, digits)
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
    table <- as.data.frame(varcor)
    if (nrow(table))
      cat(sprintf("\nResidual standard deviation: %s\n", format(table$sd, digits = digits)))
    cat(sprintf("Number of obs: %d\n", nobs))
  }
  invisible(varcor)
}
