# Intrinsic terms with their constraints imposed on the factor: the effects
# keep the structure matrix Q0 as their precision (its own sparsity), and the
# linear constraints A u = 0 (the null space of Q0, plus any the user adds)
# are imposed by the inner optimisation, which conditions on the factor of
# the inner Hessian. Every inner optimisation of a model gets the same
# constraint matrix (the terms' rows at their coefficients).
#
# The prior of u on the constrained space (dimension n - k) has the
# normalising constant of the generalised determinant: for A = N' with N
# spanning the null space of Q0, the product of the nonzero eigenvalues of
# Q0. With r nodes p pinned, pdet(Q0) = det(Q0[-p, -p]) det(N'N) / det(N[p, ])^2,
# one sparse factorisation of the structure without the pinned nodes.
#
# A null direction of Q0 that no observation sees (an island of regions
# without data), or that the observations see only together with another
# term's (the constants of rw1(time) and icar(region)), would leave the
# inner Hessian singular along a constrained direction. Its rows a of A
# enter the taped precision as kappa a a': on the constrained space a'u = 0,
# so the density, its derivatives and the Laplace approximation (which sees
# H only through the constrained space) are unchanged, while the factorised
# Hessian becomes positive definite.

# How intrinsic terms are built while a model's terms are built:
# "factor" (above) or "basis" (coefficients of a basis of the constrained
# space, R/structured_constraints.R).
term_builds <- new.env(parent = emptyenv())
term_builds$constraints <- "factor"

constraint_methods <- c("factor", "basis")

with_term_constraints <- function(method, expr) {
  old <- term_builds$constraints
  term_builds$constraints <- method
  on.exit(term_builds$constraints <- old)
  expr
}

by_basis <- function() identical(term_builds$constraints, "basis")

# The null space of a structure matrix: N (n x r sparse, full column rank)
# and r pinned nodes with N[pinned, ] well conditioned.
null_space_of <- function(N, pinned) {
  list(N = methods::as(methods::as(Matrix::Matrix(N, sparse = TRUE), "generalMatrix"), "dMatrix"),
       pinned = as.integer(pinned))
}

# The sum-to-zero null space of the components of two or more nodes (one
# column each; each pinned at its first node).
component_null_space <- function(components, n) {
  groups <- components[lengths(components) > 1L]
  if (!length(groups)) return(NULL)
  null_space_of(Matrix::sparseMatrix(i = unlist(groups), j = rep(seq_along(groups), lengths(groups)),
                                     x = 1, dims = c(n, length(groups))),
                vapply(groups, `[[`, 1L, 1L))
}

# log det of the symmetric positive definite part of Q0 on `rows`.
free_log_det <- function(Q0, rows) {
  Q <- plain_dgC(Q0)[rows, rows, drop = FALSE]
  sparse_log_det(Matrix::forceSymmetric(Q, uplo = "U"))
}

# log of the product of the nonzero eigenvalues of Q0 (log det without a
# null space).
generalised_log_det <- function(Q0, null) {
  if (is.null(null)) return(free_log_det(Q0, seq_len(nrow(Q0))))
  free <- setdiff(seq_len(nrow(Q0)), null$pinned)
  N <- null$N
  free_log_det(Q0, free) + log_det_dense(Matrix::crossprod(N)) -
    2 * as.numeric(determinant(as.matrix(N[null$pinned, , drop = FALSE]))$modulus)
}

log_det_dense <- function(M) as.numeric(Matrix::determinant(M, logarithm = TRUE)$modulus)

symmetric_upper <- function(Q) {
  methods::as(Matrix::forceSymmetric(plain_dgC(Q), uplo = "U"), "CsparseMatrix")
}

# M minus its part in the span of N.
project_out <- function(N, M) {
  if (is.null(N)) return(M)
  M - as.matrix(N %*% Matrix::solve(Matrix::crossprod(N), Matrix::crossprod(N, M)))
}

# Q0^+ M (Q0^-1 M without a null space), from the pinned factorisation:
# G = Q0[-p, -p]^-1 padded with zeros is a generalised inverse of Q0 and
# Q0^+ = P G P with P the projection onto range(Q0).
pseudo_solve <- function(Q0, null, M) {
  M <- as.matrix(M)
  Q <- plain_dgC(Q0)
  free <- if (is.null(null)) seq_len(nrow(Q)) else setdiff(seq_len(nrow(Q)), null$pinned)
  M <- project_out(null$N, M)
  X <- matrix(0, nrow(M), ncol(M))
  X[free, ] <- as.matrix(Matrix::solve(Matrix::forceSymmetric(Q[free, free, drop = FALSE]),
                                       M[free, , drop = FALSE]))
  project_out(null$N, X)
}

# A draw of N(0, Q0^+) conditioned on extra u = 0 (extra: rows orthogonal
# to the null space), from standard normals z: the pinned draw projected
# onto range(Q0), then corrected by its conditional mean given extra u.
constrained_draw <- function(constraints, z) {
  Q <- plain_dgC(constraints$Q0)
  null <- constraints$null
  free <- if (is.null(null)) seq_len(nrow(Q)) else setdiff(seq_len(nrow(Q)), null$pinned)
  y <- numeric(nrow(Q))
  R <- Matrix::chol(Matrix::forceSymmetric(Q[free, free, drop = FALSE]))
  y[free] <- as.vector(Matrix::solve(R, z[free]))
  y <- as.vector(project_out(null$N, matrix(y)))
  U <- constraints$extra
  if (is.null(U)) return(y)
  CUt <- pseudo_solve(constraints$Q0, null, Matrix::t(U))
  y - as.vector(CUt %*% solve(as.matrix(U %*% CUt), as.vector(U %*% y)))
}

# The columns of ZN (the observations' view of null directions, in the
# order in which they are best kept) that leave the others independent
# when they are filled: these null directions are not pinned down by the
# data.
unpinned_columns <- function(ZN) {
  out <- logical(ncol(ZN))
  if (!ncol(ZN)) return(out)
  G <- Matrix::crossprod(ZN)
  if (Matrix::isDiagonal(G)) return(Matrix::diag(G) == 0)
  q <- qr(as.matrix(G))
  out[q$pivot[-seq_len(q$rank)]] <- TRUE
  out
}

# Null directions ordered with the widest first: a filled direction adds
# a dense block over its nodes, so the narrow ones are filled.
widest_first <- function(N) order(-Matrix::colSums(N != 0))

# kappa a a' for the null directions a (columns of N), with kappa giving
# a a' the size of Q0's diagonal on a's nodes.
null_fill <- function(Q0, N) {
  diag_Q <- Matrix::diag(Q0)
  kappa <- vapply(seq_len(ncol(N)), function(j) {
    a <- N[, j]
    mean(diag_Q[a != 0]) / sum(a^2)
  }, 0)
  Matrix::tcrossprod(N %*% Matrix::Diagonal(x = sqrt(kappa)))
}

# Which null directions of one term its observations (rows of Z) leave
# unpinned, and their fill (NULL when none).
term_null_fill <- function(Q0, null, Z) {
  if (is.null(null)) return(list(filled = logical(), fill = NULL))
  widest <- widest_first(null$N)
  filled <- logical(ncol(null$N))
  filled[widest] <- unpinned_columns(Z %*% null$N[, widest, drop = FALSE])
  list(filled = filled,
       fill = if (any(filled)) null_fill(Q0, null$N[, filled, drop = FALSE]))
}

# Null directions of different terms that the observations see only
# together (rw1(time) + icar(region) when every region and time share the
# intercept's rows): the narrow ones are filled, so that the inner Hessian
# of the model stays positive definite.
fill_confounded_directions <- function(terms) {
  open <- lapply(terms, function(t) {
    cs <- t$constraints
    if (is.null(cs$null)) integer() else which(!cs$filled)
  })
  if (sum(lengths(open)) < 2L) return(terms)
  owner <- rep(seq_along(terms), lengths(open))
  column <- unlist(open)
  directions <- lapply(which(lengths(open) > 0L), function(k) {
    t <- terms[[k]]
    N <- t$constraints$null$N[, open[[k]], drop = FALSE]
    # bym2: the observations see the region effects, b = (scale) u
    if (is.null(t$structure)) N else rbind(N, N)
  })
  ZN <- do.call(cbind, Map(function(k, N) terms[[k]]$Z %*% N,
                           which(lengths(open) > 0L), directions))
  widest <- order(-unlist(lapply(directions, function(N) Matrix::colSums(N != 0))))
  unpinned <- logical(length(column))
  unpinned[widest] <- unpinned_columns(ZN[, widest, drop = FALSE])
  for (k in unique(owner[unpinned])) {
    j <- column[owner == k & unpinned]
    terms[[k]] <- with_null_fill(terms[[k]], j)
  }
  terms
}

# Term t with its null directions j filled in the precision it tapes.
with_null_fill <- function(t, j) {
  cs <- t$constraints
  F <- null_fill(cs$Q0, cs$null$N[, j, drop = FALSE])
  if (is.null(t$structure)) {
    t$precision$Q <- symmetric_upper(t$precision$Q + F)
  } else {
    # bym2: the structured effects follow the n region effects
    parts <- t$structure$precision$parts
    n <- nrow(F)
    parts[[4L]] <- symmetric_upper(parts[[4L]] + Matrix::bdiag(Matrix::Matrix(0, n, n), F))
    t$structure$precision$parts <- parts
  }
  t$constraints$filled[j] <- TRUE
  t
}

# The constraint rows of an intrinsic structure and the log of its
# normalising determinant on the constrained space: the null space of Q0
# (null), then `extra` rows (k x n, orthogonal to the null space, independent).
# With extra rows the determinant gains log det(U Q0^+ U') - log det(U U').
structure_constraints <- function(Q0, null, extra, Z) {
  log_det <- generalised_log_det(Q0, null)
  if (!is.null(extra)) {
    extra <- Matrix::Matrix(extra, sparse = TRUE)
    CUt <- pseudo_solve(Q0, null, Matrix::t(extra))
    log_det <- log_det + log_det_dense(extra %*% CUt) - log_det_dense(Matrix::tcrossprod(extra))
  }
  A <- rbind(if (!is.null(null)) Matrix::t(null$N), extra)
  c(list(A = if (!is.null(A)) plain_dgC(A), Q0 = Q0, null = null, extra = extra,
         log_det = log_det), term_null_fill(Q0, null, Z))
}

# The term of an intrinsic structure Q0 on n nodes: `null` its null space
# (null_space_of()), `extra` further constraint rows, `basis` a function
# giving the basis of the constrained space for the basis method.
intrinsic_re_term <- function(names, node, labels, Q0, null, basis, extra = NULL) {
  if (by_basis()) return(constrained_re_term(names, node, labels, Q0, basis()))
  n <- nrow(Q0)
  Z <- plain_dgC(node_incidence(node, n))
  constraints <- structure_constraints(Q0, null, extra, Z)
  if (!is.finite(constraints$log_det))
    term_abort(names$label, "the structure matrix is not numerically positive definite on its range (too many nodes or too uneven a spacing for this structure)")
  Q <- symmetric_upper(if (is.null(constraints$fill)) Q0 else Q0 + constraints$fill)
  k <- if (is.null(constraints$A)) 0L else nrow(constraints$A)
  new_re_term(
    label = names$label, grpvar = names$grpvar, Z = Z,
    precision = list(Q = Q, log_det = constraints$log_det, rank = n - k),
    sd_names = names$label,
    effects = data.frame(grpvar = rep(names$grpvar, n), term = rep(names$label, n),
                         grp = labels, stringsAsFactors = FALSE),
    constraints = if (k) constraints[c("A", "Q0", "null", "extra", "filled")])
}

# The constraints of all terms of a model on the random effects, in the
# form inner_opt() reads (list(At = n_gamma x k, e = 0)); NULL without any.
model_constraints <- function(terms) {
  n_coef <- vapply(terms, function(t) ncol(t$Z), 1L)
  k <- vapply(terms, function(t) if (is.null(t$constraints)) 0L else nrow(t$constraints$A), 1L)
  if (!length(terms) || !sum(k)) return(NULL)
  At <- matrix(0, sum(n_coef), sum(k))
  first_coef <- cumsum(c(0L, n_coef))
  first_row <- cumsum(c(0L, k))
  for (j in which(k > 0L))
    At[first_coef[j] + seq_len(n_coef[j]), first_row[j] + seq_len(k[j])] <-
      as.matrix(Matrix::t(terms[[j]]$constraints$A))
  structure(list(At = At, e = numeric(sum(k))), class = "inner_constraints")
}

# M with W S^-1 W' = M M' (W = H^-1 A', S = A W): the restricted inverse
# of the constrained problem is H^-1 - M M'.
constraint_correction <- function(H, constraints) {
  if (is.null(constraints)) return(NULL)
  W <- as.matrix(Matrix::solve(H, constraints$At))
  S <- crossprod(constraints$At, W)
  W %*% solve(chol(S))
}

# Effects of a constrained term drawn from their prior (sd times a draw of
# N(0, Q0^+) on the constrained space); for bym2 the region effects
# b = sd (sqrt(1 - phi) v + sqrt(phi) u) and the structured effects u.
constrained_prior_draw <- function(object, t) {
  sd <- object$sd[[t$sd_names]]
  n <- nrow(t$constraints$Q0)
  if (is.null(t$structure)) return(sd * constrained_draw(t$constraints, stats::rnorm(n)))
  phi <- stats::plogis(object$hyper[[t$structure$hyper_names]])
  u <- constrained_draw(t$constraints, stats::rnorm(n))
  c(sd * (sqrt(1 - phi) * stats::rnorm(n) + sqrt(phi) * u), u)
}
