# Linear constraints A gamma = e on the random effects of inner_opt(),
# imposed on the factor of the inner Hessian: intrinsic structures keep their
# own (singular) precision, and the Laplace approximation is that of the
# constrained problem.

cx <- local({
  x <- seq(-1, 1, length.out = 14)
  node <- c(3, 1, 4, 1, 5, 2, 6, 2, 5, 3, 5, 4, 6, 1)
  list(X = cbind(1, x), node = node, node7 = replace(node, c(4, 11), 7),
       y = round(sin(3 * x) + 0.4 * x + cos(7 * seq_along(x)), 3),
       counts = c(2, 0, 3, 1, 5, 1, 4, 0, 6, 2, 3, 2, 7, 1))
})

# An intrinsic precision as the random-effect density takes it: its rank
# and the log of its generalised determinant.
intrinsic_precision <- function(Q0) {
  ev <- eigen(Q0, symmetric = TRUE, only.values = TRUE)$values
  positive <- ev > 1e-9 * max(ev)
  list(Q = Matrix::Matrix(Q0, sparse = TRUE), rank = sum(positive),
       log_det = sum(log(ev[positive])))
}

constrained_fit <- function(pack, par, A, e = numeric(NROW(A)), ...) {
  inner_opt(pack, par, numeric(pack@sizes[["gamma"]]), ...,
            control = list(grad.tol = 1e-11, maxit = 500, constraints = list(A = A, e = e)))
}

constraint_cases <- local({
  walk <- function(t) crossprod(diff(diag(length(t))), diff(diag(length(t))) / diff(t))
  islands <- adjacency(7, rbind(c(1, 2), c(2, 3), c(1, 3), c(4, 5), c(5, 6)))
  s <- slope_differences(c(0, 0.4, 1.5, 1.7, 3, 4.2))
  list(
    "rw1, sum to zero" = list(Q0 = walk(1:6), node = cx$node, A = rbind(rep(1, 6))),
    "rw1 with two nodes past the data" = list(Q0 = walk(1:8), node = cx$node, A = rbind(rep(1, 8))),
    "rw2, irregular positions" = list(Q0 = crossprod(s$D2, s$D2 * s$w), node = cx$node,
                                      A = rbind(1, c(0, 0.4, 1.5, 1.7, 3, 4.2))),
    "icar, two islands and a region alone" = list(
      Q0 = graph_laplacian(islands) + diag(rep(0:1, c(6, 1))), node = cx$node7,
      A = rbind(rep(1:0, c(3, 4)), rep(c(0, 1, 0), c(3, 3, 1)))))
})

test_that("constrained intrinsic models give the exact Gaussian marginal log likelihood", {
  par <- c(0.3, -0.5, log(0.6), log(0.9))
  for (name in names(constraint_cases)) {
    case <- constraint_cases[[name]]
    Z <- Matrix::Matrix(incidence(case$node, nrow(case$Q0)), sparse = TRUE)
    pack <- latent_pack(Z, intrinsic_precision(case$Q0), 1L, cx$y, cx$X, "gaussian")
    fit <- constrained_fit(pack, par, case$A)
    exact <- gaussian_marginal(cx$y, cx$X, par[1:2], exp(par[3]), Z, exp(2 * par[4]) * sym_pinv(case$Q0))
    expect_equal(fit$log_lik, exact, tolerance = 1e-8, info = name)
    expect_equal(drop(case$A %*% fit$inner_opt$solution), numeric(nrow(case$A)),
                 tolerance = 1e-10, info = name)
    expect_true(fit$inner_opt$converged, info = name)
  }
})

test_that("the restricted inverse and the derivatives are those of the constrained problem", {
  case <- constraint_cases[["icar, two islands and a region alone"]]
  Z <- Matrix::Matrix(incidence(case$node, nrow(case$Q0)), sparse = TRUE)
  precision <- intrinsic_precision(case$Q0)
  par <- c(0.3, -0.5, log(0.6), log(0.9))
  pack <- latent_pack(Z, precision, 1L, cx$y, cx$X, "gaussian")
  fit <- constrained_fit(pack, par, case$A, full_output = TRUE)
  H <- crossprod(as.matrix(Z)) / exp(2 * par[3]) + case$Q0 / exp(2 * par[4])
  Hi <- solve(H)
  W <- Hi %*% t(case$A)
  restricted <- Hi - W %*% solve(case$A %*% W, t(W))
  on_pattern <- as.matrix(fit$H_inv) != 0
  expect_equal(as.matrix(fit$H_inv)[on_pattern], restricted[on_pattern], tolerance = 1e-10)
  # the gradient in (beta, theta) against differences of the value, for
  # Gaussian and Poisson observations
  value <- function(pack, p) constrained_fit(pack, p, case$A)$log_lik
  expect_equal(constrained_fit(pack, par, case$A)$deriv$d_log_lik,
               fd_grad(function(p) value(pack, p), par, h = 1e-4), tolerance = 1e-5)
  poisson <- latent_pack(Z, precision, 1L, cx$counts, cx$X, "poisson")
  par <- c(0.5, 0.1, log(0.7))
  expect_equal(constrained_fit(poisson, par, case$A)$deriv$d_log_lik,
               fd_grad(function(p) value(poisson, p), par, h = 1e-4), tolerance = 1e-5)
})

test_that("a Poisson model constrained on the factor matches the same model in a basis", {
  case <- constraint_cases[["rw1, sum to zero"]]
  Z <- Matrix::Matrix(incidence(case$node, 6), sparse = TRUE)
  pack <- latent_pack(Z, intrinsic_precision(case$Q0), 1L, cx$counts, cx$X, "poisson")
  par <- c(0.4, 0.6, log(0.8))
  term <- built_with("basis", function() re_builder("rw1")(cx$node))
  in_basis <- latent_fit(latent_pack(term$Z, term$precision, 1L, cx$counts, cx$X, "poisson"), par)
  expect_equal(constrained_fit(pack, par, case$A)$log_lik, in_basis$log_lik, tolerance = 1e-8)
})

test_that("bad constraints are refused", {
  Z <- Matrix::Matrix(incidence(cx$node, 6), sparse = TRUE)
  pack <- latent_pack(Z, intrinsic_precision(constraint_cases[[1]]$Q0), 1L, cx$y, cx$X, "gaussian")
  par <- c(0.3, -0.5, log(0.6), log(0.9))
  expect_error(constrained_fit(pack, par, rbind(rep(1, 5))),
               "control$constraints: A has 5 columns but there are 6 random effects", fixed = TRUE)
  expect_error(constrained_fit(pack, par, rbind(rep(1, 6), rep(2, 6))),
               "the rows of control$constraints$A must be linearly independent", fixed = TRUE)
  expect_error(constrained_fit(pack, par, rbind(rep(1, 6)), e = NA),
               "control$constraints$e must hold one finite number per row", fixed = TRUE)
})

test_that("an island without observations leaves the inner Hessian singular: NA, not a result", {
  # its constant direction is neither observed nor penalised; constrained
  # away, it would need A'A added to the factorised matrix
  adj <- adjacency(6, rbind(c(1, 2), c(2, 3), c(4, 5), c(5, 6)))
  Z <- Matrix::Matrix(incidence(c(1, 2, 3, 1, 2, 3), 6), sparse = TRUE)
  pack <- latent_pack(Z, intrinsic_precision(graph_laplacian(adj)), 1L, c(1, 2, 0, 3, 1, 2),
                      cbind(rep(1, 6)), "poisson")
  expect_warning(expect_warning(
    fit <- constrained_fit(pack, c(0.2, 0), rbind(rep(1:0, each = 3), rep(0:1, each = 3))),
    "half_log_det not computed"), "Matrix is apparently singular")
  expect_true(is.na(fit$log_lik))
})
