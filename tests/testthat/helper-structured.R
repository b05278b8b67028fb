# Structured random-effect terms through the low-level API: packs of a term
# object with Gaussian or Poisson observations, their Laplace log
# likelihood, and references written from the definitions of the terms
# (dense structure matrices, pseudo-inverses, a Newton-based Laplace).

re_builder <- function(kind) getFromNamespace(paste0("re_term_", kind), "tessivorn")

# Observation-to-node incidence, dense.
incidence <- function(node, n_nodes) outer(node, seq_len(n_nodes), "==") + 0

# Pseudo-inverse and log pseudo-determinant of a symmetric positive
# semi-definite matrix.
sym_pinv <- function(Q) {
  e <- eigen(as.matrix(Q), symmetric = TRUE)
  keep <- e$values > 1e-9 * max(e$values)
  e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
}

first_differences <- function(n) diff(diag(n))

# Second differences as differences of consecutive slopes at positions t.
slope_differences <- function(t) {
  h <- diff(t)
  n <- length(t)
  D2 <- matrix(0, n - 2, n)
  for (j in seq_len(n - 2)) D2[j, j:(j + 2)] <- c(1 / h[j], -(1 / h[j] + 1 / h[j + 1]), 1 / h[j + 1])
  list(D2 = D2, w = 2 / (h[-(n - 1)] + h[-1]))
}

graph_laplacian <- function(adj) diag(rowSums(adj)) - adj

# Symmetric 0/1 adjacency of n nodes from an edge list (one edge per row).
adjacency <- function(n, edges) {
  adj <- matrix(0, n, n)
  adj[edges] <- 1
  adj[edges[, 2:1, drop = FALSE]] <- 1
  adj
}

# A model of `term` with observations y (Gaussian: theta = (log sd_e, log sd);
# Poisson: theta = log sd), ready for inner_opt().
re_term_model <- function(term, y, X, family) {
  gaussian <- family == "gaussian"
  n_theta <- if (gaussian) 2L else 1L
  sizes <- list(n_beta = ncol(X), n_gamma = ncol(term$Z), n_theta = n_theta)
  cfg <- pack_config(transform_theta = TRUE)
  obs <- density_data(y, X = X, A = term$Z, theta_map = 1, n_theta = n_theta,
                      density = paste0(family, "_obs"))
  packs <- list(obs_pack(obs, cfg))
  if (gaussian)
    packs <- c(packs, parameter_pack(do.call(density_data, c(list(
      y, theta_map = 1, density = "gaussian_extra"), sizes)), cfg))
  re <- do.call(density_data, c(list(theta_map = n_theta, precision = term$precision), sizes))
  ad_pack(combine_packs(c(packs, random_pack(re, cfg))))
}

# The term's constraints (if any) are imposed on the inner optimisation.
re_term_log_lik <- function(term, y, X, family, parameters) {
  control <- list(grad.tol = 1e-11, maxit = 500)
  if (!is.null(term$constraints)) control$constraints <- list(A = as.matrix(term$constraints$A))
  fit <- inner_opt(re_term_model(term, y, X, family), parameters, numeric(ncol(term$Z)),
                   control = control)
  fit$log_lik
}

# A term built with intrinsic constraints imposed on the factor ("factor")
# or through a basis of the constrained space ("basis").
built_with <- function(method, build) tessivorn:::with_term_constraints(method, build())

# Covariance / sd^2 of the effects a term reports, and the log determinant
# of their precision on the space they span: in a basis V, V Q^-1 V' and
# log det Q; under constraints A u = 0, the pseudo-inverse of P Q P with P
# the projection onto the null space of A, and its nonzero spectrum.
term_effect_covariance <- function(term) {
  Q <- as.matrix(term$precision$Q)
  if (is.null(term$constraints)) {
    V <- as.matrix(term$expand)
    return(list(cov = V %*% solve(Q, t(V)), log_det = as.numeric(determinant(Q)$modulus)))
  }
  A <- as.matrix(term$constraints$A)
  P <- diag(ncol(A)) - t(A) %*% solve(tcrossprod(A), A)
  ev <- eigen(P %*% Q %*% P, symmetric = TRUE, only.values = TRUE)$values
  list(cov = sym_pinv(P %*% Q %*% P), log_det = sum(log(ev[seq_len(term$precision$rank)])))
}

# Covariance of the draws the prior of a constrained term gives (the draw
# is linear in its standard normals: the columns of the identity give it).
constrained_draw_covariance <- function(constraints) {
  n <- nrow(constraints$Q0)
  L <- sapply(seq_len(n), function(j) tessivorn:::constrained_draw(constraints, diag(n)[, j]))
  tcrossprod(L)
}

# y ~ N(X beta, sd_e^2 I + sd^2 A Q0^+ A').
gaussian_marginal_log_lik <- function(y, X, beta, sd_e, sd, A, Q0) {
  S <- sd_e^2 * diag(length(y)) + sd^2 * A %*% sym_pinv(Q0) %*% t(A)
  r <- y - drop(X %*% beta)
  -0.5 * (length(y) * log(2 * pi) + as.numeric(determinant(S)$modulus) + sum(r * solve(S, r)))
}

# Laplace approximation for Poisson counts with u ~ N(0, sd^2 Q0^+): u = B z
# with B the eigenvectors of Q0's positive eigenvalues (the approximation
# does not depend on the basis), Newton steps to the mode of z, and the log
# determinant of the dense Hessian.
poisson_laplace_log_lik <- function(y, X, beta, sd, A, Q0) {
  e <- eigen(Q0, symmetric = TRUE)
  keep <- e$values > 1e-9 * max(e$values)
  lambda <- e$values[keep] / sd^2
  Z <- A %*% e$vectors[, keep]
  eta0 <- drop(X %*% beta)
  z <- numeric(sum(keep))
  hessian <- function(mu) crossprod(Z, Z * mu) + diag(lambda)
  for (it in 1:100) {
    mu <- exp(eta0 + drop(Z %*% z))
    step <- solve(hessian(mu), drop(crossprod(Z, y - mu)) - lambda * z)
    z <- z + step
    if (max(abs(step)) < 1e-13) break
  }
  mu <- exp(eta0 + drop(Z %*% z))
  sum(dpois(y, mu, log = TRUE)) + sum(dnorm(z, 0, 1 / sqrt(lambda), log = TRUE)) +
    0.5 * length(z) * log(2 * pi) - 0.5 * as.numeric(determinant(hessian(mu))$modulus)
}
