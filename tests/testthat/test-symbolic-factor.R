# The factor pattern from the elimination tree must be exactly the structure
# of a numeric factorisation under the same ordering: an entry missing would
# drop fill from the inner factor, an extra one would waste work.

numeric_factor_pattern <- function(upper, perm) {
  n <- nrow(upper)
  e <- tessivorn:::stored_entries(upper)
  off <- e$i < e$j
  # Diagonally dominant with distinct off-diagonal values: no cancellation.
  x <- -(0.5 + seq_len(sum(off)) / (2 * sum(off) + 1))
  d <- 1 + tabulate(e$i[off] + 1L, n) + tabulate(e$j[off] + 1L, n)
  A <- Matrix::sparseMatrix(i = c(e$i[off], seq_len(n) - 1L), j = c(e$j[off], seq_len(n) - 1L),
                            x = c(x, d), dims = c(n, n), symmetric = TRUE, index1 = FALSE)
  f <- Matrix::Cholesky(A[perm + 1L, perm + 1L], perm = FALSE, LDL = TRUE, super = FALSE)
  L <- as(f, "CsparseMatrix")
  methods::as(Matrix::tril(L) != 0 | Matrix::Diagonal(n) != 0, "nMatrix")
}

test_that("the symbolic factor has the numeric factor's pattern under CHOLMOD's ordering and under a given one", {
  set.seed(3)
  grid <- Matrix::kronecker(Matrix::bandSparse(12, k = -1:1), Matrix::bandSparse(15, k = -1:1))
  cases <- list(
    random = Matrix::rsparsematrix(120, 120, 0.02) + Matrix::Diagonal(120),
    grid = grid,
    no_diagonal = Matrix::sparseMatrix(i = c(1, 2, 3), j = c(2, 3, 5), x = 1, dims = c(6, 6)),
    diagonal_only = Matrix::Diagonal(5))
  for (name in names(cases)) {
    upper <- as(Matrix::triu(as(cases[[name]], "CsparseMatrix")), "CsparseMatrix")
    n <- nrow(upper)
    chosen <- tessivorn:::symbolic_factor(upper)
    expect_setequal(chosen$perm, seq_len(n) - 1L)
    given <- sample(n) - 1L
    for (f in list(chosen, tessivorn:::symbolic_factor(upper, given))) {
      expected <- numeric_factor_pattern(upper, f$perm)
      expect_equal(as(f$L, "TsparseMatrix"), as(as(expected, "CsparseMatrix"), "TsparseMatrix"),
                   ignore_attr = TRUE, info = name)
    }
  }
})

test_that("the symbolic factor refuses a broken pattern or ordering", {
  p <- c(0L, 1L, 3L)
  i <- c(0L, 0L, 1L)
  cases <- list(
    list(p = p, i = i, perm = c(0L, 0L), error = "permutation"),
    list(p = p, i = i, perm = 0L, error = "permutation"),
    list(p = p, i = c(0L, 0L, 7L), perm = c(1L, 0L), error = "pattern"),
    list(p = c(0L, 3L, 1L), i = i, perm = c(1L, 0L), error = "pattern"),
    list(p = integer(0), i = integer(0), perm = integer(0), error = "column offset"))
  for (case in cases)
    expect_error(.Call(tessivorn:::`_tessivorn_symbolic_factor_pattern`, case$p, case$i, case$perm),
                 case$error)
})
