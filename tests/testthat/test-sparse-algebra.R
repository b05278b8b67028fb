# Sparse inverse subset (Takahashi recurrence on the LDL' factor computed on
# a fixed pattern) and the checks guarding the factor patterns.

td_routine <- function(Q, perm, L1) {
  .Call(routine("takahashi_davis_matrix"), Q, as.integer(perm), L1)
}

# Lattice precision (rows x cols grid, first-order neighbours) plus a ridge:
# its natural order fills in, so the fill-reducing ordering is not the identity.
lattice_precision <- function(rows, cols, ridge = 0.5) {
  rw <- function(k) Matrix::Matrix(crossprod(diff(diag(k))), sparse = TRUE)
  Q <- kronecker(rw(cols), Matrix::Diagonal(rows)) +
    kronecker(Matrix::Diagonal(cols), rw(rows)) + Matrix::Diagonal(rows * cols, ridge)
  as(as(Q, "CsparseMatrix"), "generalMatrix")
}

# Every stored entry of `Z` equals the same entry of solve(Q); Z is symmetric
# and holds every nonzero of Q.
expect_inverse_subset <- function(Z, Q) {
  expect_s4_class(Z, "dgCMatrix")
  full <- solve(as.matrix(Q))
  z <- Matrix::summary(Z)
  expect_equal(z$x, full[cbind(z$i, z$j)], tolerance = 1e-10)
  expect_equal(as.matrix(Z), t(as.matrix(Z)))
  q <- Matrix::summary(Q)
  expect_true(all(as.matrix(Z != 0)[cbind(q$i, q$j)]))
}

test_that("takahashi_davis_matrix gives the inverse on the factor pattern", {
  Q <- lattice_precision(4, 5)
  n <- nrow(Q)
  f <- tessivorn:::symbolic_factor(Matrix::triu(Q))
  expect_false(identical(f$perm, seq_len(n) - 1L))
  expect_inverse_subset(takahashi_davis_matrix(Q), Q)
  expect_inverse_subset(takahashi_davis_matrix(Q, f$perm, f$L), Q)
  # the routine reads the upper triangle only: both triangles or one agree
  expect_identical(td_routine(Q, f$perm, f$L), td_routine(Matrix::triu(Q), f$perm, f$L))

  # another ordering, given or with its pattern; a dense base matrix
  rev_perm <- rev(seq_len(n)) - 1L
  expect_inverse_subset(takahashi_davis_matrix(Q, rev_perm), Q)
  g <- tessivorn:::symbolic_factor(Matrix::triu(Q), rev_perm)
  expect_inverse_subset(takahashi_davis_matrix(as.matrix(Q), rev_perm, g$L), Q)

  # a random sparse pattern with an explicit zero in the upper triangle
  set.seed(11)
  B <- Matrix::rsparsematrix(15, 15, 0.12)
  R <- as(as(abs(B) + t(abs(B)) + Matrix::Diagonal(15, 8), "CsparseMatrix"),
          "generalMatrix")
  R[1, 15] <- R[15, 1] <- 0
  expect_inverse_subset(takahashi_davis_matrix(R), R)

  # crossed effects: the smaller factor's levels fill in one wide block
  a <- factor(sample(40, 300, TRUE), levels = 1:40)
  b <- factor(sample(12, 300, TRUE), levels = 1:12)
  Zt <- rbind(Matrix::fac2sparse(a, drop.unused.levels = FALSE),
              Matrix::fac2sparse(b, drop.unused.levels = FALSE))
  C <- as(as(Matrix::tcrossprod(Zt) + Matrix::Diagonal(52), "CsparseMatrix"), "generalMatrix")
  expect_inverse_subset(takahashi_davis_matrix(C), C)
})

test_that("small and diagonal precision matrices give their exact inverses", {
  one <- td_routine(Matrix::sparseMatrix(1, 1, x = 4), 0L,
                    tessivorn:::pattern_matrix(0L, 0L, 1L, 1L))
  expect_equal(as.matrix(one), matrix(0.25), ignore_attr = TRUE)

  diag_q <- as(Matrix::Diagonal(x = c(2, 4, 5)), "generalMatrix")
  z <- td_routine(as(diag_q, "CsparseMatrix"), 0:2,
                  tessivorn:::pattern_matrix(0:2, 0:2, 3L, 3L))
  expect_equal(as.matrix(z), diag(c(0.5, 0.25, 0.2)), ignore_attr = TRUE)

  Q <- Matrix::Matrix(c(4, 2, 2, 3), 2, sparse = TRUE)
  z <- td_routine(as(Q, "generalMatrix"), 0:1,
                  tessivorn:::pattern_matrix(c(0L, 1L, 1L), c(0L, 0L, 1L), 2L, 2L))
  expect_equal(Matrix::nnzero(z), 4L)
  expect_equal(as.matrix(z), matrix(c(3 / 8, -1 / 4, -1 / 4, 1 / 2), 2),
               ignore_attr = TRUE)
})

test_that("takahashi_davis_matrix reports bad input with its messages", {
  lower2 <- tessivorn:::pattern_matrix(c(0L, 1L, 1L), c(0L, 0L, 1L), 2L, 2L)
  Q2 <- as(Matrix::Matrix(c(4, 2, 2, 3), 2, sparse = TRUE), "generalMatrix")
  cases <- list(
    list(Q = Matrix::Matrix(c(1, 2, 2, 1), 2, sparse = TRUE), perm = 0:1, L1 = lower2,
         msg = "takahashi_davis: Q is not positive definite"),
    list(Q = Q2, perm = 0:1,
         L1 = tessivorn:::pattern_matrix(c(0L, 1L), c(0L, 0L), 2L, 2L),
         msg = "takahashi_davis: missing diagonal in L"),
    list(Q = Matrix::Matrix(1, 2, 3, sparse = TRUE), perm = 0:1, L1 = lower2,
         msg = "takahashi_davis: Q must be square"),
    list(Q = Q2, perm = 0L, L1 = lower2,
         msg = "takahashi_davis: perm length must equal nrow(Q)"),
    list(Q = Q2, perm = 0:1, L1 = tessivorn:::pattern_matrix(0L, 0L, 1L, 1L),
         msg = "takahashi_davis: L1 dimensions do not match Q"),
    list(Q = as(Q2, "nMatrix"), perm = 0:1, L1 = lower2,
         msg = "takahashi_davis: Q has no numeric values"),
    list(Q = Q2, perm = c(1L, 1L), L1 = lower2,
         msg = "takahashi_davis: perm must be a permutation of 0..nrow(Q)-1"),
    list(Q = Q2, perm = 0:1, L1 = tessivorn:::pattern_matrix(c(0L, 0L, 1L), c(0L, 1L, 1L), 2L, 2L),
         msg = "takahashi_davis: L1: entry (0, 1) lies above the diagonal"),
    list(Q = Q2, perm = 0:1, L1 = tessivorn:::pattern_matrix(0:1, 0:1, 2L, 2L),
         msg = "takahashi_davis: L1 has no entry (1, 0) for a nonzero of the permuted Q"))
  for (case in cases)
    expect_error(td_routine(case$Q, case$perm, case$L1), case$msg, fixed = TRUE,
                 info = case$msg)
  # the recurrence's own checks arrive as invalid-argument errors
  diag2 <- as(Matrix::Diagonal(2, 2), "CsparseMatrix")
  expect_error(td_routine(diag2, 0:1, tessivorn:::pattern_matrix(0L, 0L, 2L, 2L)),
               class = "std::invalid_argument")
  expect_error(td_routine(Q2, 0:1, tessivorn:::pattern_matrix(0:1, 0:1, 2L, 2L)),
               class = "Rcpp::exception")

  # a pattern that is not closed under elimination: column 0 holds rows 1 and
  # 2, but column 1 lacks row 2
  Q3 <- as(Matrix::Matrix(c(4, 1, 1, 1, 4, 0, 1, 0, 4), 3, sparse = TRUE), "generalMatrix")
  open <- tessivorn:::pattern_matrix(c(0L, 1L, 2L, 1L, 2L), c(0L, 0L, 0L, 1L, 2L), 3L, 3L)
  expect_error(td_routine(Q3, 0:2, open),
               "takahashi_davis: L1 is not closed under elimination (column 0)", fixed = TRUE)

  # argument checks of the R function
  expect_error(takahashi_davis_matrix(Q2, perm = c(0, 0)), "perm must be a permutation of 0..1")
  expect_error(takahashi_davis_matrix(Q2, L1 = lower2), "L1 needs the ordering perm")
  expect_error(takahashi_davis_matrix(matrix(c(1, 2, 3, 4), 2)), "Q must be symmetric")
})

test_that("malformed factor patterns end in R errors, not crashes", {
  expect_clean_errors(list(
    # row index beyond the matrix
    quote(routine("takahashi_davis_matrix")(
      as(Matrix::Diagonal(2, 2), "CsparseMatrix"), 0:1, pattern(c(0L, 7L), c(0L, 1L, 2L), 2))),
    # column pointers running past the row indices
    quote(routine("takahashi_davis_matrix")(
      as(Matrix::Diagonal(2, 2), "CsparseMatrix"), 0:1, pattern(c(0L, 1L), c(0L, 1L, 9L), 2))),
    # permutation entries outside 0..n-1
    quote(routine("takahashi_davis_matrix")(
      as(Matrix::Diagonal(2, 2), "CsparseMatrix"), c(0L, 5L), pattern(c(0L, 1L), c(0L, 1L, 2L), 2))),
    # Q with a row index beyond its dimension
    quote({
      Q <- as(as(Matrix::Diagonal(2, 2), "CsparseMatrix"), "generalMatrix")
      Q@i <- c(0L, 4L)
      routine("takahashi_davis_matrix")(Q, 0:1, pattern(c(0L, 1L), c(0L, 1L, 2L), 2))
    })))
})

test_that("the factor and inverses of the inner Hessian are exact on their patterns", {
  model <- small_poisson_model()
  pk <- ad_pack(tessivorn::combine_packs(
    tessivorn::obs_pack(model$terms$obs, groups = c(1, 2, 1, 3, 2, 3, 1, 2)),
    tessivorn::random_pack(model$terms$re)), wide_patterns = TRUE)
  fit <- inner_opt(pk, model$x[c(1, 2, 7)], rep(0, model$n_gamma), full_output = TRUE)
  ch <- fit$hessian$chol_inner
  expect_false(identical(ch$perm, seq_len(model$n_gamma) - 1L))
  H <- as.matrix(fit$hessian$inner)
  p <- ch$perm + 1L
  L <- as.matrix(ch$L1)
  expect_equal(L %*% diag(ch$D) %*% t(L), H[p, p], tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(as.matrix(ch$Linv) %*% L, diag(model$n_gamma), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(2 * fit$hessian$half_log_det, sum(log(ch$D)))
  S <- as.matrix(fit$half_H_inv)
  expect_equal(S %*% t(S), solve(H), tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(as.matrix(fit$H_inv), solve(H), tolerance = 1e-12, ignore_attr = TRUE)
})
