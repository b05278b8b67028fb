# Exact linear constraints by a basis of the constrained space. An intrinsic
# term with structure matrix Q0 (null space N) has effects u = V z, where
# the columns of V span range(Q0) = N-perp and z ~ N(0, sd^2 (V' Q0 V)^-1):
# then Cov(u) = sd^2 Q0^+ exactly, and the coefficients z have a full-rank
# sparse precision, so no constraint or penalty is needed in the fit.
#
# V is an orthonormal multiresolution basis: nodes, in an order that keeps
# neighbours close, are grouped into small clusters that are merged in
# pairs. Each cluster keeps the directions in which N restricted to it
# varies (passed on to its parent) and emits the rest as basis vectors,
# orthogonal to N. Basis vectors of simple differences (e_j - e_{j+1}) would
# also span N-perp, but their precision V' Q0 V squares the conditioning of
# the differences: a second-order walk over a few hundred nodes would not
# factorise. With orthonormal V the precision is as well conditioned as Q0
# itself, and it stays sparse because Q0 annihilates N, so that Q0 applied
# to a cluster's kept directions is nonzero only along the cluster's edge.

# Columns orthonormal and orthogonal to N, as a sparse n x (m - r) matrix
# supported on the m nodes `order` (neighbours close in it); N is m x r, of
# full column rank, its rows the nodes of `order`.
complement_basis <- function(N, order = seq_len(nrow(N)), n = nrow(N)) {
  m <- length(order)
  leaf <- max(2L, 2L * ncol(N))
  clusters <- lapply(split(seq_len(m), (seq_len(m) - 1L) %/% leaf), function(rows)
    list(rows = rows, B = diag(length(rows))))
  basis <- list()
  repeat {
    root <- length(clusters) == 1L
    clusters <- lapply(clusters, split_cluster, N = N, root = root)
    basis <- c(basis, lapply(clusters, function(cl) list(rows = cl$rows, W = cl$W)))
    if (root) break
    clusters <- merge_cluster_pairs(clusters)
  }
  widths <- vapply(basis, function(b) ncol(b$W), integer(1))
  first <- cumsum(c(0L, widths))[seq_along(basis)]
  rows <- unlist(lapply(basis, function(b) rep(b$rows, ncol(b$W))), use.names = FALSE)
  columns <- unlist(lapply(seq_along(basis), function(k)
    first[k] + rep(seq_len(widths[k]), each = length(basis[[k]]$rows))), use.names = FALSE)
  sparseMatrix(i = order[rows], j = columns,
               x = unlist(lapply(basis, function(b) as.vector(b$W)), use.names = FALSE),
               dims = c(n, sum(widths)))
}

# The same basis for N = 1 (sum to zero), in closed form: Haar vectors. A
# cluster is a run of `order`; merging runs a and b (sizes na, nb) emits
# the unit vector sqrt(nb / (na (na + nb))) on a and -sqrt(na / (nb (na + nb)))
# on b. Computed a level at a time, for graphs and walks of many nodes.
sum_to_zero_basis <- function(order, n = length(order)) {
  haar <- haar_triplets(order)
  sparseMatrix(i = haar$i, j = haar$j, x = haar$x, dims = c(n, length(order) - 1L))
}

# Row (node), column and value of every nonzero of the Haar vectors.
haar_triplets <- function(order) {
  start <- seq_along(order)
  size <- rep(1, length(order))   # double: products of sizes overflow integers
  rows <- columns <- values <- vector("list", 0L)
  n_columns <- 0L
  while (length(start) > 1L) {
    a <- seq(1L, length(start) - 1L, by = 2L)
    b <- a + 1L
    na <- size[a]
    nb <- size[b]
    total <- na + nb
    j <- n_columns + seq_along(a)
    rows[[length(rows) + 1L]] <- sequence(total, from = start[a])
    columns[[length(columns) + 1L]] <- rep(j, total)
    values[[length(values) + 1L]] <- rep(as.vector(rbind(sqrt(nb / (na * total)), -sqrt(na / (nb * total)))),
                                         as.vector(rbind(na, nb)))
    n_columns <- n_columns + length(a)
    carried <- if (length(start) %% 2L) length(start)
    start <- c(start[a], start[carried])
    size <- c(total, size[carried])
  }
  list(i = order[unlist(rows)], j = unlist(columns), x = unlist(values))
}

# A cluster with orthonormal local basis B (its nodes x k) keeps the
# min(k, r) directions that carry N restricted to it (all r at the root,
# where N has full rank) and emits the others as basis vectors W.
split_cluster <- function(cluster, N, root) {
  B <- cluster$B
  k <- ncol(B)
  keep <- seq_len(min(k, ncol(N)))
  U <- svd(crossprod(B, N[cluster$rows, , drop = FALSE]), nu = k, nv = 0L)$u
  list(rows = cluster$rows, S = if (!root) B %*% U[, keep, drop = FALSE],
       W = B %*% U[, -keep, drop = FALSE])
}

merge_cluster_pairs <- function(clusters) {
  pairs <- split(seq_along(clusters), (seq_along(clusters) - 1L) %/% 2L)
  lapply(pairs, function(p) {
    parts <- clusters[p]
    S <- lapply(parts, `[[`, "S")
    B <- matrix(0, sum(vapply(S, nrow, integer(1))), sum(vapply(S, ncol, integer(1))))
    rows <- 0L
    cols <- 0L
    for (s in S) {
      B[rows + seq_len(nrow(s)), cols + seq_len(ncol(s))] <- s
      rows <- rows + nrow(s)
      cols <- cols + ncol(s)
    }
    list(rows = unlist(lapply(parts, `[[`, "rows"), use.names = FALSE), B = B)
  })
}

# Generalised variance of a structure matrix Q0 with null space N (n x r,
# full column rank): the geometric mean of the diagonal of Q0^+. Dividing
# the covariance by it (multiplying Q0 by it) gives generalised variance 1,
# so that sd means the same for any graph, spacing or number of nodes.
# With r well-chosen nodes pinned to 0, G = Q0[-p, -p]^-1 (padded with
# zeros) is a generalised inverse, and Q0^+ = P G P with P = I - U U' the
# projection onto range(Q0) (U an orthonormal basis of N): its diagonal
# needs only diag(G) (a selected inverse) and G U (r solves).
generalised_variance <- function(Q0, N) {
  n <- nrow(Q0)
  U <- qr.Q(qr(N))
  r <- ncol(U)
  # rows of U of largest norm: the pinned block of U is well conditioned
  pinned <- qr(t(U), LAPACK = TRUE)$pivot[seq_len(r)]
  free <- setdiff(seq_len(n), pinned)
  Q_free <- plain_dgC(Q0)[free, free, drop = FALSE]
  G_diag <- numeric(n)
  G_diag[free] <- Matrix::diag(takahashi_davis_matrix(Q_free))
  GU <- matrix(0, n, r)
  GU[free, ] <- as.matrix(Matrix::solve(Matrix::forceSymmetric(Q_free), U[free, , drop = FALSE]))
  variance <- G_diag - 2 * rowSums(U * GU) + rowSums((U %*% crossprod(U, GU)) * U)
  exp(mean(log(variance)))
}

# Q0 with each connected component (of two or more nodes, which sum to zero)
# scaled to generalised variance 1; a node alone keeps its precision.
scale_components <- function(Q0, components) {
  scale <- rep(1, nrow(Q0))
  for (members in components)
    if (length(members) > 1L)
      scale[members] <- generalised_variance(Q0[members, members], matrix(1, length(members), 1L))
  # rows and columns of one component share its scale
  Matrix::Diagonal(x = sqrt(scale)) %*% Q0 %*% Matrix::Diagonal(x = sqrt(scale))
}

# Linear constraints list(A = , e = ) on n effects: A (a matrix, or a
# vector for one row) with independent finite rows, fewer than n, and e
# (default 0) one number per row. Returns list(At = t(A), e); errors go
# through fail(fmt, ...) naming the argument `what`.
check_linear_constraints <- function(constraints, what, n, n_what, fail) {
  if (!is.list(constraints) || is.null(constraints$A) ||
      !all(names(constraints) %in% c("A", "e")))
    fail("%s must be list(A = , e = ) with A a matrix of constraint rows", what)
  A <- constraints$A
  if (is.numeric(A) && is.null(dim(A))) A <- matrix(A, 1L)
  if (!(is.matrix(A) && is.numeric(A)) && !is(A, "Matrix"))
    fail("%s$A must be a numeric matrix, not %s", what, describe_value(A))
  A <- as.matrix(A)
  if (ncol(A) != n) fail(paste("%s$A has %d columns but", n_what), what, ncol(A), n)
  if (!nrow(A) || !all(is.finite(A))) fail("%s$A must have finite rows", what)
  if (nrow(A) >= n)
    fail("%s$A has %d rows: at most %d constraints for %d effects", what, nrow(A), n - 1L, n)
  if (qr(t(A))$rank < nrow(A)) fail("the rows of %s$A must be linearly independent", what)
  e <- constraints$e %||% numeric(nrow(A))
  if (!is.numeric(e) || length(e) != nrow(A) || !all(is.finite(e)))
    fail("%s$e must hold one finite number per row of %s$A (%d)", what, what, nrow(A))
  list(At = t(A), e = as.double(e))
}

# Symmetric sparse precision of the coefficients, upper triangle stored.
# Entries that vanish exactly in exact arithmetic come out as rounding
# residue of V; they are dropped to keep the pattern sparse.
coefficient_precision <- function(Q0, V) {
  Q <- plain_dgC(Matrix::crossprod(V, Q0 %*% V))
  Q <- drop0(Q, tol = 1e-13 * max(abs(Q@x)))
  as(forceSymmetric(as(as(Q, "CsparseMatrix"), "generalMatrix"), uplo = "U"), "CsparseMatrix")
}

# log det(Q) from the sparse Cholesky factor; NA when Q is not positive
# definite (CHOLMOD may only warn about that).
sparse_log_det <- function(Q) {
  factor <- tryCatch(Matrix::Cholesky(Q, LDL = FALSE, super = FALSE, perm = TRUE),
                     error = function(e) NULL, warning = function(w) NULL)
  if (is.null(factor)) return(NA_real_)
  2 * sum(log(Matrix::diag(as(factor, "sparseMatrix"))))
}

plain_dgC <- function(m) as(as(as(m, "CsparseMatrix"), "generalMatrix"), "dMatrix")

# The term object shared with the formula front end. `node` is the node of
# each observation, `labels` one label per node (the reported effects).
constrained_re_term <- function(names, node, labels, Q0, V) {
  Q <- coefficient_precision(Q0, V)
  log_det <- sparse_log_det(Q)
  if (!is.finite(log_det))
    term_abort(names$label, "the precision of the constrained coefficients is not numerically positive definite (too many nodes or too uneven a spacing for this structure)")
  n_coef <- ncol(V)
  new_re_term(
    label = names$label, grpvar = names$grpvar,
    Z = plain_dgC(node_incidence(node, nrow(V)) %*% V),
    precision = list(Q = Q, log_det = log_det),
    sd_names = names$label, sd_index = rep(1L, n_coef), expand = plain_dgC(V),
    effects = data.frame(grpvar = rep(names$grpvar, length(labels)),
                         term = rep(names$label, length(labels)),
                         grp = labels, stringsAsFactors = FALSE))
}
