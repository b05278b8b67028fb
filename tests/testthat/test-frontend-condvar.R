# Conditional standard deviations of reported effects combine several
# coefficients per effect (constrained walks, bym2); the sums over each
# effect's pairs are checked against the dense product.

test_that("row quadratic forms equal diag(E S E') where S holds the pairs E needs", {
  row_quadratic_forms <- getFromNamespace("row_quadratic_forms", "tessivorn")
  covers <- getFromNamespace("selected_inverse_covers", "tessivorn")
  set.seed(11)
  E <- Matrix::rsparsematrix(40, 12, 0.25)
  E[7, ] <- 0                          # an effect on no coefficient
  E <- Matrix::drop0(E)
  A <- matrix(rnorm(144), 12)
  dense <- crossprod(A) + diag(12)
  # S keeps only the pairs that some row of E combines, plus the diagonal
  needed <- as.matrix(Matrix::crossprod(abs(E) > 0)) > 0 | diag(12) > 0
  S <- Matrix::forceSymmetric(Matrix::Matrix(dense * needed, sparse = TRUE), uplo = "U")
  expect_true(covers(E, S))
  expect_equal(row_quadratic_forms(E, S), rowSums((as.matrix(E) %*% dense) * as.matrix(E)),
               tolerance = 1e-12)
  expect_identical(row_quadratic_forms(E[integer(0), , drop = FALSE], S), numeric(0))
})
