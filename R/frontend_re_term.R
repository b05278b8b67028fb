# The random-effect term object shared by every kind of term (independent
# "(1 | g)" terms built here, structured terms such as rw1(), rw2(), icar()
# and gmrf() built by their own re_term_<name>() constructors).
#
# A term is a list with these fields:
#   label      "(1 | g)", "rw1(time)": how the term is printed.
#   grpvar     name of the grouping variable ("g", "a:b", "time").
#   Z          "dgCMatrix", n_obs x n_coef: maps the term's latent coefficients
#              to the linear predictor (one row per row of the model frame).
#   precision  NULL for independent coefficients with unit relative precision,
#              or list(Q = , log_det = ) with Q a full-rank symmetric sparse
#              n_coef x n_coef matrix and log_det = log det(Q).
#   sd_names   character, one name per standard deviation of the term
#              ("g.(Intercept)", "g.x").
#   sd_index   integer, n_coef: the standard deviation (1-based, into sd_names)
#              of each coefficient.
#   expand     sparse n_effect x n_coef matrix: the effects that ranef()
#              reports are expand %*% coef (identity for independent terms).
#   effects    data.frame(grpvar, term, grp), one row per reported effect.
#   structure  NULL, or for a precision with hyper-parameters beyond the
#              standard deviations list(precision = list(type, parts, info)
#              (see R/structured_precision.R), hyper_names, hyper_start): the
#              names and starting values of those extra hyper-parameters.
#   constraints NULL, or for an intrinsic term list(A = k x n_coef sparse
#              constraint rows, Q0 = structure matrix, null, extra) (see
#              R/structured_factor_constraints.R): the coefficients satisfy
#              A coef = 0, imposed by the inner optimisation.
# Prior of the coefficients: coef ~ N(0, sd^2 Q^-1), Q = I for independent
# terms with sd = sd_names[sd_index] per coefficient; with constraints,
# N(0, sd^2 Q^+) on the space A coef = 0, whose dimension precision$rank is.
# A term with a precision matrix has a single standard deviation.

#' Random-effect term object
#'
#' Validates and returns the object that describes one random-effect term of
#' a \code{\link{tessivorn}()} model. Constructors of structured terms
#' (\code{re_term_rw1()}, ...) return it; see the comment block of
#' \file{R/frontend_re_term.R} for the meaning of each field.
#'
#' @param label printed label of the term.
#' @param grpvar name of the grouping variable.
#' @param Z n_obs x n_coef sparse design of the coefficients.
#' @param precision \code{NULL} (independent coefficients) or
#'   \code{list(Q = , log_det = )}: a full-rank symmetric precision matrix
#'   of the coefficients (up to the squared standard deviation) and its log
#'   determinant; with \code{constraints}, also \code{rank}, the dimension
#'   of the constrained space, and \code{log_det} the log determinant of
#'   \code{Q} on it.
#' @param sd_names names of the term's standard deviations.
#' @param sd_index standard deviation of each coefficient (1-based).
#' @param expand n_effect x n_coef sparse matrix mapping coefficients to the
#'   reported effects; default the identity.
#' @param effects \code{data.frame(grpvar, term, grp)} describing the
#'   reported effects, one row per row of \code{expand}.
#' @param structure \code{NULL}, or a precision with hyper-parameters
#'   beyond the standard deviations: \code{list(precision, hyper_names,
#'   hyper_start)} with \code{precision} a \code{list(type, parts, info)} of
#'   \code{\link{random_pack}()} whose standard deviations are
#'   \code{sd_names}, and the names and starting values of the other
#'   hyper-parameters; optionally \code{hyper_bounds}, a matrix of one row
#'   per hyper-parameter holding the lower and upper bound within which the
#'   fit keeps it (the start strictly inside).
#' @param constraints \code{NULL}, or \code{list(A = )} with further
#'   elements: linear constraints \code{A \%*\% coef = 0} (one row per
#'   constraint, one column per coefficient) imposed in the fit.
#' @return A list of class \code{"re_term"}.
#' @export
new_re_term <- function(label, grpvar, Z, precision = NULL, sd_names,
                        sd_index = rep(1L, ncol(Z)), expand = NULL, effects,
                        structure = NULL, constraints = NULL) {
  call <- sys.call()
  is_string <- function(x) is.character(x) && length(x) == 1L && !is.na(x)
  if (!is_string(label)) abort(call, "label must be a single string")
  if (!is_string(grpvar)) abort(call, "grpvar of term %s must be a single string", label)
  if (!is(Z, "Matrix") && !is.matrix(Z))
    abort(call, "Z of term %s must be a matrix, not %s", label, describe_value(Z))
  Z <- as_dgC(Z, sprintf("Z of term %s", label), call)
  n_coef <- ncol(Z)
  if (n_coef < 1L) abort(call, "term %s has no coefficients", label)
  if (!all(is.finite(Z@x))) abort(call, "Z of term %s has non-finite entries", label)
  if (!is.character(sd_names) || !length(sd_names) || anyNA(sd_names) ||
      anyDuplicated(sd_names))
    abort(call, "sd_names of term %s must be distinct names", label)
  if (!is.numeric(sd_index) || length(sd_index) != n_coef || !is_whole(sd_index) ||
      any(sd_index < 1 | sd_index > length(sd_names)))
    abort(call, "sd_index of term %s must give one of 1..%d for each of its %d coefficients",
          label, length(sd_names), n_coef)
  sd_index <- as.integer(sd_index)
  if (!all(seq_along(sd_names) %in% sd_index))
    abort(call, "term %s has a standard deviation that no coefficient uses", label)
  if (!is.null(precision)) precision <- check_term_precision(precision, n_coef, label, call)
  if (!is.null(precision) && length(sd_names) != 1L)
    abort(call, "term %s has a precision matrix and must have a single standard deviation",
          label)
  if (!is.null(structure))
    structure <- check_term_structure(structure, precision, n_coef, length(sd_names), label, call)
  if (!is.null(constraints)) constraints <- check_term_constraints(constraints, n_coef, label, call)
  expand <- if (is.null(expand)) Matrix::Diagonal(n_coef) else expand
  expand <- as_dgC(expand, sprintf("expand of term %s", label), call)
  if (ncol(expand) != n_coef)
    abort(call, "expand of term %s has %d columns but the term has %d coefficients",
          label, ncol(expand), n_coef)
  if (!is.data.frame(effects) || !all(c("grpvar", "term", "grp") %in% names(effects)) ||
      nrow(effects) != nrow(expand))
    abort(call, "effects of term %s must be a data.frame(grpvar, term, grp) with one row per row of expand (%d)",
          label, nrow(expand))
  effects <- data.frame(grpvar = as.character(effects$grpvar),
                        term = as.character(effects$term),
                        grp = as.character(effects$grp), stringsAsFactors = FALSE)
  structure(list(label = label, grpvar = grpvar, Z = Z, precision = precision,
                 sd_names = sd_names, sd_index = sd_index, expand = expand,
                 effects = effects, structure = structure, constraints = constraints),
            class = "re_term")
}

check_term_precision <- function(precision, n_coef, label, call) {
  if (!is.list(precision) || is.null(precision$Q) || is.null(precision$log_det))
    abort(call, "precision of term %s must be NULL or list(Q = , log_det = )", label)
  Q <- to_dsC_upper(precision$Q, sprintf("precision$Q of term %s", label), call)
  if (nrow(Q) != n_coef)
    abort(call, "precision$Q of term %s is %d x %d but the term has %d coefficients",
          label, nrow(Q), ncol(Q), n_coef)
  log_det <- check_numeric(precision$log_det, sprintf("precision$log_det of term %s", label),
                           call, len = 1L)
  rank <- precision$rank %||% n_coef
  if (!is.numeric(rank) || length(rank) != 1L || !is_whole(rank) || rank < 1 || rank > n_coef)
    abort(call, "precision$rank of term %s must be a whole number in 1..%d", label, n_coef)
  list(Q = Q, log_det = log_det, rank = as.integer(rank))
}

check_term_constraints <- function(constraints, n_coef, label, call) {
  A <- if (is.list(constraints)) constraints$A
  if (is.null(A) || !(is(A, "Matrix") || is.matrix(A)))
    abort(call, "constraints of term %s must be list(A = ) with A a matrix of constraint rows",
          label)
  A <- as_dgC(A, sprintf("constraints$A of term %s", label), call)
  if (ncol(A) != n_coef || !nrow(A) || nrow(A) >= n_coef || !all(is.finite(A@x)))
    abort(call, "constraints$A of term %s must have finite entries, 1 to %d rows and %d columns",
          label, n_coef - 1L, n_coef)
  constraints$A <- A
  constraints
}

# Independent effects of one grouping factor: one term per design column of
# the left-hand side; all columns share the term's label.
iid_re_term <- function(label, grpvar, group, lhs_matrix) {
  group <- droplevels(as.factor(group))
  n_levels <- nlevels(group)
  n_cols <- ncol(lhs_matrix)
  n_obs <- length(group)
  cols <- colnames(lhs_matrix)
  # coefficient (level l, column c) is number (c - 1) * n_levels + l
  Z <- Matrix::sparseMatrix(
    i = rep(seq_len(n_obs), n_cols),
    j = as.vector(outer(as.integer(group), (seq_len(n_cols) - 1L) * n_levels, "+")),
    x = as.vector(lhs_matrix), dims = c(n_obs, n_levels * n_cols))
  effects <- data.frame(grpvar = grpvar, term = rep(cols, each = n_levels),
                        grp = rep(levels(group), n_cols), stringsAsFactors = FALSE)
  new_re_term(label = label, grpvar = grpvar, Z = Z, precision = NULL,
              sd_names = paste(grpvar, cols, sep = "."),
              sd_index = rep(seq_len(n_cols), each = n_levels), effects = effects)
}
