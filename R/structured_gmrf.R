# Gaussian Markov random fields with a user-given precision Q. A full-rank Q
# is used as it is; a singular Q gets the exact constraint of its null space
# through an orthonormal basis of range(Q). The rank is checked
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
  constrained_re_term(names, nodes$node, nodes$labels, Q, V)
}

# Orthonormal basis of range(Q) for a positive semi-definite Q of the given
# rank: the complement of its null space, with nodes ordered along the graph
# of Q so that the basis stays local.
gmrf_range_basis <- function(Q, rank, label) {
  n <- nrow(Q)
  if (n > gmrf_dense_limit)
    term_abort(label, "the null space of a singular Q is found densely, for at most %d nodes (Q has %d); give a full-rank Q or use rw1(), rw2() or icar()",
               gmrf_dense_limit, n)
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
  neighbours <- plain_dgC(Q)
  Matrix::diag(neighbours) <- 0
  order <- unlist(graph_components(drop0(neighbours)), use.names = FALSE)
  null_space <- e$vectors[order, -seq_len(rank), drop = FALSE]
  complement_basis(null_space, order, n)
}
