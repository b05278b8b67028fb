# The supernodal LDL' against the column-by-column factorisation on the same
# pattern, and fits that take either path.

# Arrays of a matrix for the factor probe: H's upper triangle (or, with
# both = TRUE, both triangles), and the ordering and factor pattern of the
# package's symbolic factorisation.
factor_inputs <- function(Q, both = FALSE) {
  Q <- as(as(Q, "CsparseMatrix"), "generalMatrix")
  f <- tessivorn:::symbolic_factor(Matrix::triu(Q))
  H <- if (both) Q else as(Matrix::triu(Q), "generalMatrix")
  list(H_p = H@p, H_i = H@i, H_x = H@x, perm = f$perm, L_p = f$L@p, L_i = f$L@i)
}

factor_by <- function(inputs, kernel) {
  with(inputs, test_probe("sparse_chol_factor", H_p, H_i, H_x, perm, L_p, L_i, kernel))
}

sym <- function(m) as(Matrix::forceSymmetric(Matrix::Matrix(m, sparse = TRUE)), "CsparseMatrix")

band <- function(n, off) {
  sym(Matrix::bandSparse(n, k = 0:1, diagonals = list(rep(2.5, n), rep(off, n - 1))))
}

arrowhead <- function(n) {
  m <- Matrix::Diagonal(n, x = n + seq_len(n))
  m[n, seq_len(n - 1)] <- 1
  m[seq_len(n - 1), n] <- 1
  sym(m)
}

grid_laplacian <- function(k, shift) {
  rw <- function(m) Matrix::Matrix(crossprod(diff(diag(m))), sparse = TRUE)
  sym(kronecker(rw(k), Matrix::Diagonal(k)) + kronecker(Matrix::Diagonal(k), rw(k)) +
        Matrix::Diagonal(k * k, shift))
}

# Z'Z + I of two crossed factors: the smaller factor's block fills in densely
# (wider than two slabs of the dense kernel).
crossed_precision <- function(levels_a, levels_b, n, seed = 5) {
  set.seed(seed)
  a <- factor(sample(levels_a, n, replace = TRUE), levels = seq_len(levels_a))
  b <- factor(sample(levels_b, n, replace = TRUE), levels = seq_len(levels_b))
  Zt <- rbind(Matrix::fac2sparse(a, drop.unused.levels = FALSE),
              Matrix::fac2sparse(b, drop.unused.levels = FALSE))
  sym(Matrix::tcrossprod(Zt) + Matrix::Diagonal(levels_a + levels_b))
}

random_spd <- function(n, density, seed = 9) {
  set.seed(seed)
  m <- Matrix::rsparsematrix(n, n, density)
  sym(Matrix::crossprod(m) + Matrix::Diagonal(n, 0.5))
}

dense_spd <- function(n, seed = 2) {
  set.seed(seed)
  m <- matrix(rnorm(n * n), n)
  sym(crossprod(m) + diag(n))
}

test_that("the supernodal factor equals the column factor on a table of matrices", {
  crossed <- crossed_precision(200, 70, 1500)
  cases <- list(
    list(name = "diagonal", Q = sym(Matrix::Diagonal(6, x = 1:6)), pays = FALSE),
    list(name = "tridiagonal", Q = band(40, -1), pays = FALSE),
    list(name = "arrowhead", Q = arrowhead(25), pays = FALSE),
    list(name = "grid Laplacian + shift", Q = grid_laplacian(14, 0.3)),
    list(name = "crossed Z'Z + I", Q = crossed, pays = TRUE),
    list(name = "crossed, both triangles", Q = crossed, both = TRUE, pays = TRUE),
    list(name = "random sparse SPD", Q = random_spd(120, 0.03)),
    list(name = "dense 80 x 80", Q = dense_spd(80), pays = TRUE),
    list(name = "one entry", Q = sym(matrix(2.5)), pays = FALSE))
  for (case in cases) {
    inputs <- factor_inputs(case$Q, isTRUE(case$both))
    columns <- factor_by(inputs, "columns")
    super <- factor_by(inputs, "supernodal")
    expect_equal(super$D, columns$D, tolerance = 1e-12, info = case$name)
    expect_equal(super$L_x, columns$L_x, tolerance = 1e-12, info = case$name)
    expect_equal(super$log_det, columns$log_det, tolerance = 1e-12, info = case$name)
    expect_equal(super$log_det,
                 as.numeric(Matrix::determinant(case$Q, logarithm = TRUE)$modulus),
                 tolerance = 1e-10, info = case$name)
    if (!is.null(case$pays)) expect_identical(super$pays, case$pays, info = case$name)
    first <- super$first_col
    expect_true(first[1] == 0 && first[length(first)] == nrow(case$Q) && all(diff(first) > 0),
                info = case$name)
  }
})

test_that("a matrix that is not positive definite gives NA on both paths", {
  cases <- list(
    list(name = "indefinite crossed", Q = crossed_precision(60, 40, 400) - Matrix::Diagonal(100, 3)),
    list(name = "negative 1 x 1", Q = sym(matrix(-2))),
    list(name = "indefinite dense", Q = dense_spd(50) - Matrix::Diagonal(50, 1e3)),
    list(name = "NaN on the diagonal", Q = sym(Matrix::Diagonal(4, x = c(1, NaN, 2, 3)))))
  for (case in cases) {
    inputs <- factor_inputs(case$Q)
    columns <- factor_by(inputs, "columns")
    super <- factor_by(inputs, "supernodal")
    expect_identical(super$log_det, NA_real_, info = case$name)
    expect_identical(columns$log_det, NA_real_, info = case$name)
    expect_equal(super$D, columns$D, tolerance = 1e-10, info = case$name)
  }
  # A zero pivot propagates, as in the column factorisation.
  zero <- factor_inputs(sym(matrix(c(0, 1, 1, 1), 2)))
  expect_identical(factor_by(zero, "supernodal")$log_det, NA_real_)
  expect_false(all(is.finite(factor_by(zero, "supernodal")$L_x)))
})

test_that("malformed factor input ends in R errors, not crashes", {
  ok <- factor_inputs(arrowhead(5))
  with_arg <- function(...) modifyList(ok, list(...))
  cases <- list(
    list(with_arg(perm = c(0L, 1L, 2L, 3L)), "chol_update_supernodal: perm length (4) must match nrow (5)"),
    list(with_arg(perm = c(0L, 1L, 2L, 3L, 3L)), "chol_update_supernodal: perm must be a permutation"),
    list(with_arg(L_p = ok$L_p[-1]), "chol_update_supernodal: p_out length must be nrow + 1"),
    list(with_arg(H_i = ok$H_i + 10L), "chol_update_supernodal: H"),
    list(with_arg(L_i = ok$L_i + 10L), "L"),
    list(with_arg(H_p = 0L), "chol_update_supernodal: H_p is empty"),
    list(with_arg(L_p = c(0L, 0L, 2L, 4L, 6L, 7L), L_i = c(1L, 2L, 2L, 3L, 3L, 4L, 4L)),
         "has no diagonal entry"),
    list(with_arg(L_i = rev(ok$L_i)), "supernodal layout: L"))
  for (case in cases)
    expect_error(factor_by(case[[1]], "supernodal"), case[[2]], fixed = TRUE, info = case[[2]])
})

test_that("fits give the same results with the supernodal and the column factor", {
  d <- crossed_data(n = 1200)
  d$z <- 0.4 * d$x + rnorm(300, sd = 0.7)[d$id] + rnorm(20, sd = 0.5)[d$item] +
    rnorm(nrow(d), sd = 0.8)
  grid <- expand.grid(r = 1:5, c = 1:6)
  neighbours <- adjacency(nrow(grid), which(as.matrix(dist(grid)) == 1 &
                                               upper.tri(diag(nrow(grid))), arr.ind = TRUE))
  set.seed(4)
  areas <- data.frame(region = rep(seq_len(nrow(grid)), 4))
  areas$count <- rpois(nrow(areas), exp(0.5 + sin(areas$region / 4)))
  fit_with <- function(case, kernel)
    quiet_fit(case$formula, data = case$data, family = case$family,
              control = tessivorn_control(inner = list(factor = kernel)))
  cases <- list(
    list(name = "crossed gaussian", formula = z ~ x + (1 | id) + (1 | item), data = d,
         family = gaussian()),
    list(name = "crossed binomial", formula = y ~ x + (1 | id) + (1 | item), data = d,
         family = binomial()),
    list(name = "icar poisson (constrained)", formula = count ~ icar(region, neighbours),
         data = areas, family = poisson()))
  for (case in cases) {
    columns <- fit_with(case, "columns")
    super <- fit_with(case, "supernodal")
    expect_equal(as.numeric(logLik(super)), as.numeric(logLik(columns)), tolerance = 1e-10,
                 info = case$name)
    expect_equal(super$fit$par, columns$fit$par, tolerance = 1e-6, info = case$name)
  }
})
