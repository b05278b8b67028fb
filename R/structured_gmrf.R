# Gaussian Markov random fields with a user-given precision Q. A full-rank Q
# without constraints is used as it is; a singular Q gets the exact
# constraint of its null space, and constr = list(A = ) the constraint
# A u = 0, imposed in the fit (or through an orthonormal basis of the space
# they leave free). The rank is checked against Q, so a wrong rank is an
# error and never a different likelihood.

# Largest singular Q whose null space is found by a dense eigen-decomposition.
gmrf_dense_limit <- 2000L

# The entries of Q within which its factorisation and the log sd that
# scales it stay in the range of doubles (Q * 1e300 overflows as soon as the
# sd moves and the search never ends).
precision_entry_limits <- c(1e-100, 1e100)

check_precision_scale <- function(Q, label) {
  if (!any(Q@x != 0)) term_abort(label, "Q is zero")
  size <- max(abs(Q@x))
  if (size < precision_entry_limits[1L] || size > precision_entry_limits[2L])
    term_abort(label, "Q has entries up to %g in absolute value, outside [%g, %g]: rescale Q (its standard deviation is estimated and takes the scale)",
               size, precision_entry_limits[1L], precision_entry_limits[2L])
}

re_term_gmrf <- function(index, Q, rank = NULL, constr = NULL, label = NULL) {
  names <- term_names("gmrf", "index", substitute(index), label)
  lab <- names$label
  node_names <- if (is.matrix(Q) || is(Q, "Matrix")) node_dimnames(dimnames(Q), "Q", lab)
  Q <- to_dsC_upper(Q, sprintf("%s: Q", lab), NULL)
  check_precision_scale(Q, lab)
  n <- nrow(Q)
  if (!n) term_abort(lab, "Q has no rows")
  nodes <- match_nodes(index, node_names, n, "index", "Q", lab)
  if (!is.null(rank)) {
    rank <- check_count(rank, sprintf("%s: rank", lab), NULL)
    if (rank > n) term_abort(lab, "rank (%d) must not exceed ncol(Q) (%d)", rank, n)
  }
  user_null <- if (!is.null(constr)) gmrf_constraint_rows(constr, n, lab)
  full_rank <- is.null(rank) || rank == n
  if (full_rank && !is.finite(sparse_log_det(Q))) {
    if (is.null(rank))
      term_abort(lab, "Q is not positive definite; for an intrinsic (singular) Q give its rank")
    term_abort(lab, "rank = %d (full rank) was given but Q is not positive definite", n)
  }
  if (full_rank && is.null(user_null))
    return(constrained_re_term(names, nodes$node, nodes$labels, Q, Matrix::Diagonal(n)))
  null_space <- if (!full_rank) gmrf_null_space(Q, rank, lab)
  basis <- function() gmrf_complement_basis(Q, cbind(null_space, user_null), lab)
  if (by_basis()) return(constrained_re_term(names, nodes$node, nodes$labels, Q, basis()))
  null <- if (!is.null(null_space))
    null_space_of(null_space, qr(t(null_space), LAPACK = TRUE)$pivot[seq_len(ncol(null_space))])
  intrinsic_re_term(names, nodes$node, nodes$labels, Q, null, basis,
                    extra = gmrf_extra_rows(user_null, null_space, n, lab))
}

# The user's constraint directions (columns of t(A)) without their part in
# the null space of Q, as independent orthonormal rows; NULL when the null
# space holds them all.
gmrf_extra_rows <- function(user_null, null_space, n, label) {
  if (is.null(user_null)) return(NULL)
  U <- if (is.null(null_space)) user_null
    else user_null - null_space %*% crossprod(null_space, user_null)
  s <- svd(U, nv = 0L)
  keep <- s$d > 1e-10 * max(s$d[1L], 1)
  n_null <- if (is.null(null_space)) 0L else ncol(null_space)
  if (sum(keep) + n_null >= n)
    term_abort(label, "the constraints and the null space of Q leave no effect free")
  if (!any(keep)) return(NULL)
  t(s$u[, keep, drop = FALSE])
}

# The constraint A u = 0 of gmrf(constr = list(A = , e = )) as the n x k
# matrix t(A); e must be zero (the mean of the effects stays 0; a nonzero e
# would shift it).
gmrf_constraint_rows <- function(constr, n, label) {
  fail <- function(fmt, ...) term_abort(label, fmt, ...)
  checked <- check_linear_constraints(constr, "constr", n, "Q has %d nodes", fail)
  if (any(checked$e != 0))
    fail("constr$e must be 0: constraints with a nonzero right-hand side are not supported")
  checked$At
}

# Orthonormal basis of the null space of a positive semi-definite Q of the
# given rank; the rank is checked against Q. Up to `dense_limit` nodes by a
# dense eigen-decomposition, beyond it by sparse factorisations.
gmrf_null_space <- function(Q, rank, label, dense_limit = gmrf_dense_limit) {
  if (nrow(Q) > dense_limit) return(gmrf_null_space_sparse(Q, rank, label))
  gmrf_null_space_dense(Q, rank, label)
}

gmrf_null_space_dense <- function(Q, rank, label) {
  n <- nrow(Q)
  e <- eigen(as.matrix(Q), symmetric = TRUE)
  # Eigenvalues of a zero eigenspace come out at a few n * eps * max; the
  # rank is accepted when the n - rank smallest are that small and clearly
  # apart from the others (an intrinsic Q may have tiny nonzero eigenvalues).
  ev <- e$values
  scale <- max(abs(ev))
  zero_tol <- 100 * n * .Machine$double.eps * scale
  if (min(ev) < -zero_tol)
    term_abort(label, "Q is not positive semi-definite (eigenvalue %g)", min(ev))
  null_part <- max(abs(ev[-seq_len(rank)]))
  if (null_part > zero_tol || ev[rank] <= 1000 * max(null_part, .Machine$double.eps * scale)) {
    numerical_rank <- sum(ev > zero_tol)
    if (numerical_rank != rank)
      term_abort(label, "rank = %d was given but Q has numerical rank %d", rank, numerical_rank)
    term_abort(label, "rank = %d was given but eigenvalue %d of Q (%g) is not clearly apart from the smaller ones (%g)",
               rank, rank, ev[rank], null_part)
  }
  e$vectors[, -seq_len(rank), drop = FALSE]
}

# Inverse subspace iteration on Q + shift I, with the shift at the null
# tolerance: null components grow by 1/shift per solve, an eigenvalue
# lambda's by 1/(lambda + shift), so the iterates converge to the null
# space at the rate shift / (lambda_{rank} + shift) and the rank is checked
# by inertia counts (precision_rank.R), all on sparse factors. Iteration
# stops when every basis vector v has |Q v| at the null tolerance, the level
# of an eigenvalue counted as zero (rounding alone leaves a few eps * |Q|).
null_iteration_limit <- 200L

gmrf_null_space_sparse <- function(Q, rank, label) {
  n <- nrow(Q)
  k <- n - rank
  scale <- max(Matrix::rowSums(abs(Q)))  # bounds the largest eigenvalue
  if (isTRUE(count_eigen_below(Q, -negative_eigen_tolerance * scale) > 0L))
    term_abort(label, "Q is not positive semi-definite")
  tol <- null_eigen_tolerance(n) * scale
  null_count <- count_eigen_below(Q, tol)
  if (is.na(null_count) || null_count != k)
    term_abort(label, "rank = %d was given but Q has numerical rank %s", rank,
               if (is.na(null_count)) "that could not be counted" else n - null_count)
  shifted <- Matrix::Cholesky(Q, LDL = TRUE, super = FALSE, perm = TRUE, Imult = tol)
  V <- deterministic_start(n, k)
  for (iteration in seq_len(null_iteration_limit)) {
    V <- qr.Q(qr(as.matrix(Matrix::solve(shifted, V))))
    residual <- sqrt(max(colSums(as.matrix(Q %*% V)^2)))
    if (residual <= tol) return(V)
  }
  term_abort(label, "the null space of Q (rank %d) could not be separated from its smallest nonzero eigenvalues",
             rank)
}

# k start vectors of length n with no special relation to any graph (a
# fixed quasi-random sequence: the user's random-number stream is not used).
deterministic_start <- function(n, k) {
  golden <- (sqrt(5) - 1) / 2
  outer(seq_len(n), seq_len(k), function(i, j) ((i * golden * (j + 0.5)) %% 1) - 0.5)
}

# Orthonormal basis of the complement of span(N) (the null space of Q and
# the constraint directions, which may overlap), with nodes ordered along
# the graph of Q so that the basis stays local.
gmrf_complement_basis <- function(Q, N, label) {
  n <- nrow(Q)
  s <- svd(N, nv = 0L)
  N <- s$u[, s$d > 1e-10 * s$d[1L], drop = FALSE]
  if (ncol(N) >= n) term_abort(label, "the constraints and the null space of Q leave no effect free")
  neighbours <- plain_dgC(Q)
  Matrix::diag(neighbours) <- 0
  order <- unlist(graph_components(drop0(neighbours)), use.names = FALSE)
  complement_basis(N[order, , drop = FALSE], order, n)
}
