# Null spaces of singular gmrf() precisions: dense up to a size, sparse beyond.

grid_laplacian <- function(a, b) {
  path <- function(m) { e <- Matrix::bandSparse(m, k = 1); e + Matrix::t(e) }
  A <- kronecker(Matrix::Diagonal(b), path(a)) + kronecker(path(b), Matrix::Diagonal(a))
  Matrix::Diagonal(x = Matrix::rowSums(A)) - A
}
# Two islands, 2,325 nodes: beyond the dense limit, null space = island indicators.
two_islands <- Matrix::forceSymmetric(as(Matrix::bdiag(grid_laplacian(45, 25), grid_laplacian(30, 40)),
                                         "CsparseMatrix"))
island <- cbind(rep(1:0, c(1125, 1200)), rep(0:1, c(1125, 1200)))

test_that("a singular Q beyond the dense size gets its exact null space from sparse factors", {
  n <- nrow(two_islands)
  expect_gt(n, tessivorn:::gmrf_dense_limit)
  N <- tessivorn:::gmrf_null_space(two_islands, n - 2L, "gmrf(r)")
  expect_equal(dim(N), c(n, 2L))
  expect_lt(max(abs(crossprod(N) - diag(2))), 1e-12)
  expect_lt(max(abs(island - N %*% crossprod(N, island))), 1e-10)
  dense <- tessivorn:::gmrf_null_space(two_islands, n - 2L, "gmrf(r)", dense_limit = Inf)
  expect_lt(max(abs(tcrossprod(N) - tcrossprod(dense))), 1e-10)
})

test_that("the sparse null-space path checks the rank and semi-definiteness", {
  n <- nrow(two_islands)
  cases <- list(
    list(Q = two_islands, rank = n - 1L, msg = sprintf("rank = %d was given but Q has numerical rank %d", n - 1L, n - 2L)),
    list(Q = two_islands, rank = n - 3L, msg = sprintf("rank = %d was given but Q has numerical rank %d", n - 3L, n - 2L)),
    list(Q = Matrix::forceSymmetric(two_islands - Matrix::Diagonal(n, 0.01)), rank = n - 2L,
         msg = "Q is not positive semi-definite"))
  for (case in cases)
    expect_error(tessivorn:::gmrf_null_space(case$Q, case$rank, "gmrf(r)"), case$msg, fixed = TRUE)
})
