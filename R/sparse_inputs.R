# Conversion of user matrices (base matrices, any Matrix class) to the
# compressed-column classes the library reads, with structural validation:
# the library indexes with the row indices and column pointers it is given.

# Structural validity of a Matrix object (row indices within Dim, monotone
# column pointers, ...); slot assignment bypasses Matrix's own checks.
check_matrix_valid <- function(m, arg, call) {
  res <- tryCatch(validObject(m, test = TRUE), error = conditionMessage)
  if (is.character(res))
    abort(call, "%s is not a valid sparse matrix: %s", arg, res[1L])
  invisible(m)
}

# Any numeric or logical base matrix or Matrix object -> "dgCMatrix".
as_dgC <- function(m, arg, call) {
  if (is.data.frame(m)) m <- as.matrix(m)
  if (is.matrix(m)) {
    if (!is.numeric(m) && !is.logical(m))
      abort(call, "%s must be a numeric matrix, not a %s matrix", arg, typeof(m))
    if (anyNA(m))
      abort(call, "%s must not contain NA", arg)
    m <- as(m, "CsparseMatrix")
  } else if (is(m, "Matrix")) {
    check_matrix_valid(m, arg, call)
  } else {
    abort(call, "%s must be a matrix or a Matrix object, not %s", arg,
          describe_value(m))
  }
  m <- as(as(as(m, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (!all(is.finite(m@x)))
    abort(call, "%s must not contain NA, NaN or infinite values", arg)
  m
}

# Pattern of nonzero entries as "ngCMatrix" (explicit zeros dropped).
as_ngC <- function(m, arg, call) {
  as(drop0(as_dgC(m, arg, call)), "nMatrix")
}

#' Symmetric precision matrix in upper-triangle storage
#'
#' Converts a square symmetric matrix (base matrix, \code{"dgCMatrix"},
#' \code{"dsCMatrix"} with either triangle, dense Matrix classes, diagonal
#' matrices) to a \code{"dsCMatrix"} storing its upper triangle, the form in
#' which random-effect precision matrices are passed to the library.
#'
#' @param Q a square symmetric numeric matrix.
#' @return A \code{"dsCMatrix"} with \code{uplo = "U"}.
#' @examples
#' Q <- matrix(c(2, -1, -1, 2), 2)
#' as_dsC_upper(Q)
#' @export
as_dsC_upper <- function(Q) {
  to_dsC_upper(Q, "Q", sys.call())
}

to_dsC_upper <- function(Q, arg, call) {
  if (is.data.frame(Q)) Q <- as.matrix(Q)
  if (is.matrix(Q)) {
    if (!is.numeric(Q) && !is.logical(Q))
      abort(call, "%s must be a numeric matrix, not a %s matrix", arg, typeof(Q))
    if (anyNA(Q))
      abort(call, "%s must not contain NA", arg)
    Q <- as(Q, "CsparseMatrix")
  } else if (is(Q, "Matrix")) {
    check_matrix_valid(Q, arg, call)
  } else {
    abort(call, "%s must be a matrix or a Matrix object, not %s", arg,
          describe_value(Q))
  }
  if (nrow(Q) != ncol(Q))
    abort(call, "%s must be square, not %d x %d", arg, nrow(Q), ncol(Q))
  Q <- as(as(Q, "CsparseMatrix"), "dMatrix")
  if (!all(is.finite(Q@x)))
    abort(call, "%s must not contain NA, NaN or infinite values", arg)
  if (is(Q, "symmetricMatrix")) {
    # the transpose of a symmetric matrix stored in its lower triangle is the
    # same matrix stored in its upper triangle
    if (Q@uplo != "U") Q <- t(Q)
  } else {
    Q <- as(Q, "generalMatrix")
    if (!isSymmetric(Q))
      abort(call, "%s must be symmetric", arg)
    Q <- forceSymmetric(Q, uplo = "U")
  }
  as(Q, "CsparseMatrix")
}
