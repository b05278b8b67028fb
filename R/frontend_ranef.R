# Conditional modes of the random effects (ranef) and coefficients per
# group (coef), in lme4's layout: one data frame per grouping variable,
# one row per level and one column per term.

#' Random effects of a tessivorn fit
#'
#' \code{ranef()} returns the conditional modes of the random effects with
#' their conditional standard deviations (from the inverse Hessian of the
#' joint log density in the random effects at the mode): a list with one
#' data frame per grouping variable (rows: levels, columns: terms) with the
#' conditional sds in attribute \code{"condsd"}. \code{as.data.frame()} gives
#' the long form with columns \code{grpvar}, \code{term}, \code{grp},
#' \code{condval} and \code{condsd}. \code{coef()} adds the fixed effects to
#' the random effects of the same name, per level of each grouping variable.
#'
#' @param object,x a \code{"tessivorn"} fit, or for \code{as.data.frame()}
#'   and \code{print()} the result of \code{ranef()}.
#' @param row.names,optional not used.
#' @param ... not used.
#' @return \code{ranef()}: an object of class \code{"ranef.tessivorn"};
#'   \code{coef()}: a list of data frames of class \code{"coef.tessivorn"}.
#' @name ranef.tessivorn
NULL

#' @rdname ranef.tessivorn
#' @method ranef tessivorn
#' @export
ranef.tessivorn <- function(object, ...) {
  e <- object$effects
  by_group <- split(e, factor(e$grpvar, levels = unique(e$grpvar)))
  out <- lapply(by_group, function(d) {
    wide <- function(col) {
      terms <- unique(d$term)
      grps <- unique(d$grp)
      m <- matrix(NA_real_, length(grps), length(terms), dimnames = list(grps, terms))
      m[cbind(match(d$grp, grps), match(d$term, terms))] <- d[[col]]
      as.data.frame(m, check.names = FALSE)
    }
    structure(wide("condval"), condsd = wide("condsd"))
  })
  structure(out, long = e, class = "ranef.tessivorn")
}

#' @rdname ranef.tessivorn
#' @export
as.data.frame.ranef.tessivorn <- function(x, row.names = NULL, optional = FALSE, ...) {
  attr(x, "long")
}

#' @rdname ranef.tessivorn
#' @export
print.ranef.tessivorn <- function(x, ...) {
  for (g in names(x)) {
    cat("$", g, "\n", sep = "")
    print(structure(x[[g]], condsd = NULL), ...)
    cat("\n")
  }
  invisible(x)
}

#' @rdname ranef.tessivorn
#' @export
coef.tessivorn <- function(object, ...) {
  beta <- object$beta
  re <- ranef(object)
  out <- lapply(re, function(d) {
    d <- structure(d, condsd = NULL)
    fixed <- as.data.frame(matrix(beta, nrow(d), length(beta), byrow = TRUE,
                                  dimnames = list(rownames(d), names(beta))),
                           check.names = FALSE)
    for (term in names(d)) {
      if (term %in% names(fixed)) fixed[[term]] <- fixed[[term]] + d[[term]]
      else fixed[[term]] <- d[[term]]
    }
    fixed
  })
  structure(out, class = "coef.tessivorn")
}

#' @rdname ranef.tessivorn
#' @export
print.coef.tessivorn <- function(x, ...) {
  print(unclass(x), ...)
  invisible(x)
}
