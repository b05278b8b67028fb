# The rank declared for a precision matrix checked against the matrix. The
# log density uses the declared rank for its constant and the scale's
# exponent; a singular Q declared with too large a rank (or with none, which
# means full rank) gives a finite but wrong likelihood. A smaller rank is
# how effects under linear constraints are given: their Q may carry terms
# along the constrained directions, which the constraints take out. The
# number of eigenvalues of Q below a threshold t is the number of negative
# pivots of the sparse LDL' factor of Q - tI (Sylvester's law of inertia),
# so the check costs two sparse factorisations and works for any size of Q.

# Eigenvalues of a null space come out within a few rounding errors of zero,
# relative to the largest eigenvalue; those of an intrinsic Q that are
# nonzero but small (rw2 over thousands of nodes: 1e-12 relative) lie above
# `sqrt(n) * eps`. An eigenvalue below this is part of the null space.
null_eigen_tolerance <- function(n) sqrt(n) * .Machine$double.eps
# An eigenvalue below minus this relative size is clearly negative.
negative_eigen_tolerance <- sqrt(.Machine$double.eps)

# Number of eigenvalues of the symmetric sparse Q (dsCMatrix) below `t`, or
# NA when the shifted matrix cannot be factorised (an exactly zero pivot:
# then a nearby shift is tried).
count_eigen_below <- function(Q, t) {
  for (shift in c(t, t * 1.37, t * 0.61)) {
    factor <- tryCatch(Matrix::Cholesky(Q, LDL = TRUE, super = FALSE, perm = TRUE,
                                        Imult = -shift),
                       error = function(e) NULL, warning = function(w) NULL)
    if (!is.null(factor)) {
      # in a simplicial LDL' factor, D is stored as the first entry of
      # each column of L
      pivots <- factor@x[factor@p[-length(factor@p)] + 1L]
      return(sum(pivots < 0))
    }
  }
  NA_integer_
}

# Stops when the symmetric dsCMatrix Q is not positive semi-definite or
# when `rank` (NULL: full rank) exceeds its numerical rank.
check_precision_rank <- function(Q, rank, call) {
  n <- nrow(Q)
  if (n == 0L) return(invisible())
  declared <- if (is.null(rank)) n else rank
  scale <- max(Matrix::rowSums(abs(Q)))  # bounds the largest eigenvalue
  if (scale == 0) {
    if (declared > 0L)
      abort(call, "precision$Q is zero, so its rank is 0, not %d", declared)
    return(invisible())
  }
  if (isTRUE(count_eigen_below(Q, -negative_eigen_tolerance * scale) > 0L))
    abort(call, "precision$Q is not positive semi-definite")
  null_count <- count_eigen_below(Q, null_eigen_tolerance(n) * scale)
  if (!is.na(null_count) && null_count > n - declared) {
    if (is.null(rank))
      abort(call, "precision$Q is singular (numerical rank %d of %d): give its rank",
            n - null_count, n)
    abort(call, "precision$rank (%d) is larger than the numerical rank of Q (%d)",
          declared, n - null_count)
  }
  invisible()
}
