# Exact linear constraints by a basis of the constrained space. An intrinsic
# term with structure matrix Q0 (null space N) has effects u = V z, where
# the columns of V span range(Q0) = N-perp and z ~ N(0, sd^2 (V' Q0 V)^-1):
# then Cov(u) = sd^2 Q0^+ exactly, and the coefficients z have a full-rank
# sparse precision, so no constraint or penalty is needed in the fit.

# Symmetric sparse precision of the coefficients, upper triangle stored.
coefficient_precision <- function(Q0, V) {
  Q <- drop0(Matrix::crossprod(V, Q0 %*% V))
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
structured_term <- function(names, node, labels, Q0, V) {
  Q <- coefficient_precision(Q0, V)
  log_det <- sparse_log_det(Q)
  if (!is.finite(log_det))
    term_abort(names$label, "the precision of the constrained coefficients is not positive definite")
  n_coef <- ncol(V)
  structure(list(
    label = names$label,
    grpvar = names$grpvar,
    Z = plain_dgC(node_incidence(node, nrow(V)) %*% V),
    precision = list(Q = Q, log_det = log_det),
    sd_names = names$label,
    sd_index = rep(1L, n_coef),
    expand = plain_dgC(V),
    effects = data.frame(grpvar = rep(names$grpvar, length(labels)),
                         term = rep(names$label, length(labels)),
                         grp = labels, stringsAsFactors = FALSE)
  ), class = "tessivorn_re_term")
}
