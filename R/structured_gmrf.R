# Gaussian Markov random fields with a user-given precision Q. A full-rank Q
# is used as it is; a singular Q gets the exact constraint of its null space
# through a basis of range(Q) made of columns of Q. The rank is checked
# against Q, so a wrong rank is an error and never a different likelihood.

# Largest singular Q whose null space is found by a dense eigen-decomposition.
gmrf_dense_limit <- 2000L

re_term_gmrf <- function(index, Q, rank = NULL, label = NULL) {
  names <- term_names("gmrf", "index", substitute(index), label)
  lab <- names$label
  node_names <- if (is.matrix(Q) || is(Q, "Matrix")) node_dimnames(dimnames(Q), "Q", lab)
  Q <- to_dsC_upper(Q, sprintf("%s: Q", lab), NULL)
  n <- nrow(Q)
  if (!n) term_abort(lab, "Q has no rows")
  nodes <- match_nodes(index, node_names, n, "index", "Q", lab)
  if (!is.null(rank)) {
    rank <- check_count(rank, sprintf("%s: rank", lab), NULL)
    if (rank > n) term_abort(lab, "rank (%d) must not exceed ncol(Q) (%d)", rank, n)
  }
  V <- if (is.null(rank) || rank == n) {
    if (!is.finite(sparse_log_det(Q))) {
      if (is.null(rank))
        term_abort(lab, "Q is not positive definite; for an intrinsic (singular) Q give its rank")
      term_abort(lab, "rank = %d (full rank) was given but Q is not positive definite", n)
    }
    Matrix::Diagonal(n)
  } else {
    gmrf_range_basis(Q, rank, lab)
  }
  structured_term(names, nodes$node, nodes$labels, Q, V)
}

# `rank` linearly independent columns of a positive semi-definite Q of that
# rank, chosen by a column-pivoted QR; they span range(Q).
gmrf_range_basis <- function(Q, rank, label) {
  n <- nrow(Q)
  if (n > gmrf_dense_limit)
    term_abort(label, "the null space of a singular Q is found densely, for at most %d nodes (Q has %d); give a full-rank Q or use rw1(), rw2() or icar()",
               gmrf_dense_limit, n)
  Qd <- as.matrix(Q)
  ev <- eigen(Qd, symmetric = TRUE, only.values = TRUE)$values
  tol <- n * .Machine$double.eps * max(abs(ev))
  if (min(ev) < -tol)
    term_abort(label, "Q is not positive semi-definite (eigenvalue %g)", min(ev))
  numerical_rank <- sum(ev > tol)
  if (numerical_rank != rank)
    term_abort(label, "rank = %d was given but Q has rank %d", rank, numerical_rank)
  columns <- sort(qr(Qd, LAPACK = TRUE)$pivot[seq_len(rank)])
  plain_dgC(Q[, columns, drop = FALSE])
}
