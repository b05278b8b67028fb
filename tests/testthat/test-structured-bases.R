# Bases of constrained spaces: orthonormal, orthogonal to the null space,
# of the right dimension, and keeping the coefficient precision as well
# conditioned as the structure matrix.

basis_fun <- function(name) getFromNamespace(name, "tessivorn")

test_that("constraint bases are orthonormal complements of the null space", {
  complement_basis <- basis_fun("complement_basis")
  sum_to_zero_basis <- basis_fun("sum_to_zero_basis")
  set.seed(7)
  for (n in c(2, 3, 5, 8, 11)) for (r in 1:3) {
    if (r >= n) next
    N <- matrix(rnorm(n * r), n, r)
    order <- sample(n)
    V <- as.matrix(complement_basis(N[order, , drop = FALSE], order, n))
    info <- sprintf("n = %d, r = %d", n, r)
    expect_identical(dim(V), c(as.integer(n), as.integer(n - r)), info = info)
    expect_equal(crossprod(V), diag(n - r), tolerance = 1e-12, info = info)
    expect_equal(crossprod(N, V), matrix(0, r, n - r), tolerance = 1e-12, info = info)
  }
  for (n in c(2L, 3L, 7L, 16L)) {
    # a basis over some of the nodes leaves the others untouched
    members <- sample(n + 3, n)
    V <- as.matrix(sum_to_zero_basis(members, n + 3))
    expect_identical(dim(V), c(n + 3L, n - 1L))
    expect_equal(crossprod(V), diag(n - 1), tolerance = 1e-12)
    expect_equal(colSums(V), numeric(n - 1), tolerance = 1e-12)
    expect_true(all(V[-members, ] == 0))
  }
})

test_that("coefficient precisions have the nonzero spectrum of the structure matrix", {
  # an orthonormal basis keeps the conditioning of Q0; a basis of simple
  # differences would square it and a walk over 200 nodes would not factorise
  t <- cumsum(c(0, 1 + sin(1:199)^2))
  s <- slope_differences(t)
  Q0 <- crossprod(s$D2, s$D2 * s$w)
  term <- built_with("basis", function() re_builder("rw2")(t))
  nonzero <- eigen(Q0, symmetric = TRUE, only.values = TRUE)$values[1:198]
  expect_equal(eigen(as.matrix(term$precision$Q), symmetric = TRUE, only.values = TRUE)$values,
               nonzero, tolerance = 1e-8)
  expect_equal(term$precision$log_det, sum(log(nonzero)), tolerance = 1e-8)
  # on the factor, the same normalising constant from the pinned factorisation
  on_factor <- built_with("factor", function() re_builder("rw2")(t))
  expect_equal(on_factor$precision$log_det, sum(log(nonzero)), tolerance = 1e-8)
  expect_identical(on_factor$precision$rank, 198L)
})
