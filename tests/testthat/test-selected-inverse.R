# The inverse of a precision matrix on its factor's pattern by supernodes
# (dense blocks) against the column recurrence and against solve().

selected_inverse <- function(Q, perm = NULL, max_width = 0L, first_col = integer(0)) {
  f <- tessivorn:::symbolic_factor(Matrix::triu(Q), perm)
  Q <- as(as(Q, "CsparseMatrix"), "generalMatrix")
  out <- test_probe("selected_inverse", Q, f$perm, f$L, as.integer(max_width),
                    as.integer(first_col))
  e <- tessivorn:::stored_entries(f$L)
  # entry k of the factor is (perm[i], perm[j]) of Q^-1
  out$exact <- solve(as.matrix(Q))[cbind(f$perm[e$i + 1L] + 1L, f$perm[e$j + 1L] + 1L)]
  out
}

sym <- function(m) as(as(Matrix::forceSymmetric(m), "CsparseMatrix"), "generalMatrix")

grid_laplacian <- function(rows, cols, shift) {
  second_diff <- function(k) Matrix::crossprod(Matrix::Matrix(diff(diag(k)), sparse = TRUE))
  sym(kronecker(second_diff(cols), Matrix::Diagonal(rows)) +
        kronecker(Matrix::Diagonal(cols), second_diff(rows)) +
        Matrix::Diagonal(rows * cols, shift))
}

selected_inverse_cases <- function() {
  set.seed(5)
  n_arrow <- 25
  arrow <- Matrix::sparseMatrix(i = c(1:n_arrow, rep(n_arrow, n_arrow - 1)),
                                j = c(1:n_arrow, 1:(n_arrow - 1)),
                                x = c(rep(4, n_arrow - 1), 40, runif(n_arrow - 1, -1, 1)),
                                symmetric = TRUE)
  # crossed design: 200 observations on 30 x 8 levels
  g1 <- factor(sample(30, 200, TRUE), levels = 1:30)
  g2 <- factor(sample(8, 200, TRUE), levels = 1:8)
  Z <- cbind(Matrix::sparse.model.matrix(~ 0 + g1), Matrix::sparse.model.matrix(~ 0 + g2))
  # wide enough that the dense blocks split in halves twice
  h1 <- factor(sample(60, 3000, TRUE), levels = 1:60)
  h2 <- factor(sample(110, 3000, TRUE), levels = 1:110)
  W <- cbind(Matrix::sparse.model.matrix(~ 0 + h1), Matrix::sparse.model.matrix(~ 0 + h2))
  B <- Matrix::rsparsematrix(70, 70, 0.04)
  dense <- crossprod(matrix(rnorm(144), 12)) + diag(12)
  tri <- Matrix::bandSparse(40, k = 0:1, diagonals = list(rep(2.5, 40), rep(-1, 39)),
                            symmetric = TRUE)
  list(
    diagonal = list(Q = sym(Matrix::Diagonal(x = 1:7)), perm = NULL),
    tridiagonal = list(Q = sym(tri), perm = NULL),
    "tridiagonal, reversed" = list(Q = sym(tri), perm = 39:0),
    "arrowhead, natural order" = list(Q = sym(arrow), perm = seq_len(n_arrow) - 1L),
    "arrowhead, hub first" = list(Q = sym(arrow), perm = c(n_arrow, seq_len(n_arrow - 1)) - 1L),
    "grid Laplacian + shift, AMD" = list(Q = grid_laplacian(9, 11, 0.3), perm = NULL),
    "grid Laplacian + shift, natural order" = list(Q = grid_laplacian(6, 7, 0.3),
                                                   perm = 0:41),
    "crossed Z'Z + I" = list(Q = sym(Matrix::crossprod(Z) + Matrix::Diagonal(38)), perm = NULL),
    "crossed Z'Z + I, wide block" = list(Q = sym(Matrix::crossprod(W) + Matrix::Diagonal(170)),
                                         perm = NULL),
    "random sparse SPD" = list(Q = sym(Matrix::crossprod(B) + Matrix::Diagonal(70, 0.5)),
                               perm = NULL),
    "dense" = list(Q = sym(Matrix::Matrix(dense, sparse = TRUE)), perm = NULL))
}

test_that("the supernodal inverse equals the column recurrence and solve()", {
  for (name in names(cases <- selected_inverse_cases())) {
    case <- cases[[name]]
    for (width in c(0L, 1L, 3L)) {
      z <- selected_inverse(case$Q, case$perm, max_width = width)
      label <- sprintf("%s, width <= %d", name, width)
      scale <- max(abs(z$columns))
      expect_lt(max(abs(z$supernodal - z$columns)) / scale, 1e-12, label = label)
      expect_equal(z$supernodal, z$exact, tolerance = 1e-10, label = label)
      if (width == 0L) {
        expect_identical(z$auto, if (z$pays) z$supernodal else z$columns, label = label)
        expect_identical(z$on_layout, z$auto, label = label)
      }
    }
  }
})

test_that("wide supernodes choose the dense blocks, chains of single columns do not", {
  cases <- selected_inverse_cases()
  hub <- selected_inverse(cases[["arrowhead, hub first"]]$Q, cases[["arrowhead, hub first"]]$perm)
  expect_identical(hub$first_col, c(0L, 25L))
  expect_true(hub$pays)
  expect_true(selected_inverse(cases$dense$Q)$pays)
  # only the last two columns of a chain share their rows
  chain <- selected_inverse(cases$tridiagonal$Q, 0:39)
  expect_identical(chain$first_col, c(0:38, 40L))
  expect_false(chain$pays)
  expect_false(selected_inverse(cases$diagonal$Q)$pays)
})

test_that("a partition that does not fit the factor is refused", {
  # the banded factor of a grid in its natural order: one supernode per
  # column, the last seven columns one supernode
  Q <- selected_inverse_cases()[["grid Laplacian + shift, natural order"]]$Q
  fine <- selected_inverse(Q, 0:41)$first_col
  expect_identical(fine, c(0:35, 42L))
  bad <- list(
    list(fine[-length(fine)], "do not partition the columns"),
    list(c(0L, 1L, 1L, 2:35, 42L), "do not partition the columns"),
    list(c(-1L, 1:35, 42L), "do not partition the columns"),
    list(c(0L, 42L), "first column is shorter than the supernode"),
    list(c(0L, 2:35, 42L), "columns do not share their rows"))
  for (b in bad)
    expect_error(selected_inverse(Q, 0:41, first_col = b[[1]]), b[[2]],
                 label = paste(b[[1]], collapse = " "))
})

test_that("the inverse refuses a factor layout of another pattern", {
  cases <- selected_inverse_cases()
  pattern <- function(name) {
    tessivorn:::symbolic_factor(Matrix::triu(cases[[name]]$Q), cases[[name]]$perm)$L
  }
  # another size; the same size with other column lengths
  pairs <- list(c("grid Laplacian + shift, AMD", "tridiagonal"),
                c("arrowhead, natural order", "arrowhead, hub first"))
  for (p in pairs)
    expect_error(test_probe("selected_inverse_on_layout", pattern(p[[1]]), pattern(p[[2]])),
                 "layout was built for another pattern", label = paste(p, collapse = " / "))
})
