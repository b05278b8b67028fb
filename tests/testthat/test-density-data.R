# density_data(): conversion of user inputs and validation; as_dsC_upper().

test_that("designs are stored transposed as dgCMatrix whatever their input class", {
  X <- cbind(1, c(0.5, -1, 2))
  inputs <- list(base = X, dgC = as(X, "CsparseMatrix"),
                 dense = Matrix::Matrix(X, sparse = FALSE))
  for (nm in names(inputs)) {
    d <- density_data(y = 1:3, X = inputs[[nm]], A = inputs[[nm]],
                      density = "poisson_obs")
    expect_s4_class(d@XTp, "dgCMatrix")
    expect_s4_class(d@ATp, "dgCMatrix")
    expect_equal(as.matrix(d@XTp), t(X), ignore_attr = TRUE, info = nm)
    expect_equal(as.matrix(d@ATp), t(X), ignore_attr = TRUE, info = nm)
  }
  d <- density_data(y = c(1, 2), X = c(3, 4), density = "poisson_obs")
  expect_equal(dim(d@XTp), c(1L, 2L))
  expect_equal(dim(d@ATp), c(0L, 2L))
  expect_identical(d@weights, c(1, 1))
})

test_that("maps default to identities and accept index vectors and matrices", {
  d <- density_data(y = 1:3, X = cbind(1, 1:3), A = diag(3), n_theta = 2,
                    density = "poisson_obs")
  expect_equal(as.matrix(d@beta_map), diag(2), ignore_attr = TRUE)
  expect_equal(as.matrix(d@gamma_map), diag(3), ignore_attr = TRUE)
  expect_equal(as.matrix(d@theta_map), diag(2), ignore_attr = TRUE)

  # two design columns sharing fixed effect 2 of 3; hyper-parameter 2 of 2
  d <- density_data(y = 1:3, X = cbind(1, 1:3), beta_map = c(2, 2), n_beta = 3,
                    theta_map = 2, n_theta = 2, density = "gaussian_obs")
  expect_equal(dim(d@beta_map), c(3L, 2L))
  expect_identical(d@beta_map@i, c(1L, 1L))
  expect_identical(d@theta_map@i, 1L)
  expect_equal(dim(d@theta_map), c(2L, 1L))

  m <- Matrix::sparseMatrix(i = c(3, 1), j = 1:2, x = c(5, 7), dims = c(3, 2))
  d <- density_data(y = 1:3, X = cbind(1, 1:3), beta_map = m, density = "poisson_obs")
  expect_identical(d@beta_map@i, c(2L, 0L))
  expect_identical(d@beta_map@x, c(1, 1))

  # index vector without a size: the largest index sets it
  d <- density_data(n_theta = NULL, theta_map = 3, y = 1, density = "exp_prior")
  expect_equal(dim(d@theta_map), c(3L, 1L))
})

test_that("random-effect terms take their size from the precision", {
  d <- density_data(n_beta = 2, n_theta = 1, precision = c(1, 2, 4))
  expect_equal(dim(d@gamma_map), c(3L, 3L))
  expect_equal(dim(d@beta_map), c(2L, 0L))
  expect_identical(d@precision, c(1, 2, 4))
  expect_identical(d@density, character())

  # a term covering random effects 3..4 of 4
  d <- density_data(n_gamma = 4, gamma_map = 3:4, n_theta = 1, precision = c(1, 1))
  expect_identical(d@gamma_map@i, 2:3)
  expect_equal(dim(d@gamma_map), c(4L, 2L))

  Q <- Matrix::sparseMatrix(i = c(1, 2, 2), j = c(1, 1, 2), x = c(1, -1, 1),
                            symmetric = TRUE)
  expect_identical(Q@uplo, "L")
  d <- density_data(n_theta = 1, precision = list(Q = Q, rank = 1))
  expect_s4_class(d@precision$Q, "dsCMatrix")
  expect_identical(d@precision$Q@uplo, "U")
  expect_identical(d@precision$rank, 1)
  expect_equal(as.matrix(d@precision$Q), as.matrix(Q))
  # a bare matrix stands for list(Q = )
  d <- density_data(n_theta = 1, precision = as.matrix(Q) + diag(2))
  expect_named(d@precision, "Q")
  expect_s4_class(d@precision$Q, "dsCMatrix")
})

test_that("strata become an observations x strata matrix", {
  d <- density_data(y = c(1, 0, 2, 3, 1), strata = factor(c("b", "a", "b", "a", "b"),
                                                          levels = c("a", "b", "c")),
                    n_theta = 1, density = "dirichlet_multinomial")
  expect_s4_class(d@elgm_matrix, "dgCMatrix")
  expect_equal(dim(d@elgm_matrix), c(5L, 2L))   # unused level "c" dropped
  expect_identical(d@elgm_matrix@i, c(1L, 3L, 0L, 2L, 4L))
  expect_identical(colnames(d@elgm_matrix), c("a", "b"))

  m <- cbind(c(1, 1, 0), c(0, 0, 1))
  d <- density_data(y = c(1, 2, 3), strata = m, n_theta = 1,
                    density = "dirichlet_multinomial")
  expect_identical(d@elgm_matrix@p, c(0L, 2L, 3L))
  d <- density_data(y = 1:3, density = "poisson_obs")
  expect_equal(dim(d@elgm_matrix), c(3L, 0L))
})

test_that("density_data rejects inconsistent input with clear messages", {
  Q_ns <- matrix(c(2, 1, 0, 2), 2)
  bad_map <- as(cbind(c(1, 0), c(0, 0)), "CsparseMatrix")
  cases <- list(
    list(quote(density_data(y = c(1, NA), density = "poisson_obs")),
         "y must not contain NA, NaN or infinite values"),
    list(quote(density_data(y = "a")), "y must be a numeric vector, not character"),
    list(quote(density_data(y = 1:3, X = matrix(1, 2, 1), density = "poisson_obs")),
         "nrow(X) (2) must equal length(y) (3)"),
    list(quote(density_data(y = 1:2, A = matrix(c(1, NA), 2), density = "poisson_obs")),
         "A must not contain NA"),
    list(quote(density_data(y = 1:2, X = list(1, 2))),
         "X must be a matrix or a Matrix object, not list"),
    list(quote(density_data(y = 1:2, weights = 1, density = "binomial_obs")),
         "weights must have length 2, not 1"),
    list(quote(density_data(y = 1:2, weights = c(1, -1), density = "binomial_obs")),
         "weights must not be negative"),
    list(quote(density_data(y = 1:3, density = "poisson")), "got \"poisson\""),
    list(quote(density_data(y = 1:3, density = c("poisson_obs", "gaussian_obs"))),
         "density must be one of"),
    list(quote(density_data(y = 1:3, density = "gaussian_obs")),
         "density \"gaussian_obs\" needs a scale hyper-parameter: give n_theta or theta_map"),
    list(quote(density_data(y = c(1, -1), density = "poisson_obs")),
         "y must not be negative for density \"poisson_obs\""),
    list(quote(density_data(y = numeric(), density = "binomial_obs")),
         "density \"binomial_obs\" needs observations: y is empty"),
    list(quote(density_data(y = 1:3, n_theta = 1, density = "dirichlet_multinomial")),
         "density \"dirichlet_multinomial\" needs strata"),
    list(quote(density_data(y = c(1, 2), n_theta = 1, density = "exp_prior")),
         "density \"exp_prior\" takes its rate as y: a single positive number"),
    list(quote(density_data(y = 1:2, X = diag(2), beta_map = c(1, 3), n_beta = 2,
                            density = "poisson_obs")),
         "beta_map[2] = 3 is outside 1..2"),
    list(quote(density_data(y = 1:2, X = diag(2), beta_map = c(1, NA), density = "poisson_obs")),
         "beta_map contains NA at position 2"),
    list(quote(density_data(y = 1:2, X = diag(2), beta_map = bad_map, density = "poisson_obs")),
         "beta_map column 2 must have exactly one nonzero (got 0)"),
    list(quote(density_data(y = 1:2, X = diag(2), beta_map = 1, density = "poisson_obs")),
         "beta_map ncol (1) must match ncol(X) (2)"),
    list(quote(density_data(y = 1:2, X = diag(2), n_beta = 1, density = "poisson_obs")),
         "n_beta (1) is smaller than the 2 columns it must map; give beta_map"),
    list(quote(density_data(y = 1:2, A = diag(2), gamma_map = diag(3)[, 1:2], n_gamma = 2,
                            density = "poisson_obs")),
         "nrow(gamma_map) (3) must equal n_gamma (2)"),
    list(quote(density_data(n_gamma = -1)), "n_gamma must be a single whole number >= 0"),
    list(quote(density_data(y = 1:2, strata = c(1, NA), n_theta = 1,
                            density = "dirichlet_multinomial")),
         "strata contains NA at position 2"),
    list(quote(density_data(y = 1:2, strata = 1:3, n_theta = 1,
                            density = "dirichlet_multinomial")),
         "length(strata) (3) must equal length(y) (2)"),
    list(quote(density_data(y = 1:2, strata = cbind(c(1, 1), 0), n_theta = 1,
                            density = "dirichlet_multinomial")),
         "strata column 2 has no observations"),
    list(quote(density_data(n_gamma = 3, precision = c(1, 1))),
         "length(precision) (2) must match ncol(gamma_map) (3)"),
    list(quote(density_data(n_gamma = 2, precision = c(1, 0))), "precision must be positive"),
    list(quote(density_data(n_gamma = 2, precision = list(Q = Q_ns))),
         "precision$Q must be symmetric"),
    list(quote(density_data(n_gamma = 3, precision = list(Q = diag(2)))),
         "precision$Q is 2 x 2 but gamma_map has 3 columns"),
    list(quote(density_data(n_gamma = 2, precision = list(Q = diag(2), rank = 3))),
         "precision$rank (3) must not exceed ncol(Q) (2)"),
    list(quote(density_data(n_gamma = 2, precision = list(diag(2)))),
         "precision must be list(Q = , log_det = , rank = ) with named elements"),
    list(quote(density_data(n_gamma = 2, precision = list(log_det = 1))),
         "random_mult precision list must contain Q"),
    list(quote(density_data(n_gamma = 2, precision = "a")),
         "precision must be NULL, a numeric vector, list(Q, log_det, rank) or list(type, parts, info), not character")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse1(case[[1]]))
})

test_that("malformed sparse inputs are rejected before they are stored", {
  bad_i <- as(diag(2), "CsparseMatrix")
  bad_i@i <- c(0L, 5L)
  bad_p <- as(diag(2), "CsparseMatrix")
  bad_p@p <- c(0L, 2L, 1L)
  for (m in list(bad_i, bad_p)) {
    expect_error(density_data(y = 1:2, X = m, density = "poisson_obs"),
                 "X is not a valid sparse matrix", fixed = TRUE)
    expect_error(as_dsC_upper(m), "Q is not a valid sparse matrix", fixed = TRUE)
  }
})

test_that("as_dsC_upper gives upper-triangle dsCMatrix from any symmetric input", {
  Q <- matrix(c(2, -1, 0, -1, 2, -1, 0, -1, 2), 3)
  inputs <- list(base = Q, dgC = as(Q, "CsparseMatrix"),
                 dsC_L = Matrix::forceSymmetric(as(Q, "CsparseMatrix"), "L"),
                 dsC_U = Matrix::forceSymmetric(as(Q, "CsparseMatrix"), "U"),
                 dsy = Matrix::Matrix(Q, sparse = FALSE),
                 dge = as(Matrix::Matrix(Q, sparse = FALSE), "generalMatrix"))
  for (nm in names(inputs)) {
    out <- as_dsC_upper(inputs[[nm]])
    expect_identical(class(out)[1], "dsCMatrix", info = nm)
    expect_identical(out@uplo, "U", info = nm)
    expect_true(all(out@i <= rep(seq_len(3) - 1L, diff(out@p))), info = nm)
    expect_equal(as.matrix(out), Q, ignore_attr = TRUE, info = nm)
  }
  out <- as_dsC_upper(Matrix::Diagonal(3, c(1, 2, 3)))
  expect_identical(class(out)[1], "dsCMatrix")
  expect_equal(Matrix::diag(out), c(1, 2, 3))

  expect_error(as_dsC_upper(matrix(c(1, 2, 3, 4), 2)), "Q must be symmetric", fixed = TRUE)
  expect_error(as_dsC_upper(matrix(1:6, 2)), "Q must be square, not 2 x 3", fixed = TRUE)
  expect_error(as_dsC_upper(matrix(c(1, NA, NA, 1), 2)), "Q must not contain NA", fixed = TRUE)
  expect_error(as_dsC_upper("Q"), "Q must be a matrix or a Matrix object, not character",
               fixed = TRUE)
})

test_that("show() summarises the term", {
  m <- small_poisson_model()
  expect_output(show(m$terms$obs), "<density_data: poisson_obs>")
  expect_output(show(m$terms$obs), "n_beta 2, n_gamma 4, n_theta 1")
  expect_output(show(m$terms$re), "sparse Q 4 x 4 \\(rank 3")
  odd <- new("density_data")
  slot(odd, "precision", check = FALSE) <- list(Q = "not a matrix")
  expect_output(show(odd), "<density_data: random effects / none>")
})

test_that("pack_config checks types and names", {
  expect_identical(pack_config(beta = 1L, verbose = TRUE), list(beta = 1, verbose = TRUE))
  expect_identical(pack_config(), list())
  # groups of any matrix class become a general pattern (a unit diagonal is
  # not stored in triangular classes)
  og <- pack_config(obs_groups = Matrix::Diagonal(3) == 1)$obs_groups
  expect_s4_class(og, "ngCMatrix")
  expect_identical(og@i, 0:2)
  cases <- list(
    list(quote(pack_config(foo = 1)), "config has unknown element(s) \"foo\""),
    list(quote(pack_config(beta = c(1, NA))), "config$beta must not contain NA"),
    list(quote(pack_config(theta = "1")), "config$theta must be a numeric vector, not character"),
    list(quote(pack_config(verbose = NA)), "config$verbose must be TRUE or FALSE"),
    list(quote(pack_config(compact_tape = c(TRUE, FALSE))),
         "config$compact_tape must be TRUE or FALSE"),
    list(quote(pack_config(obs_hessian = "Analytic")),
         "config$obs_hessian must be \"analytic\" or \"discover\" (got \"Analytic\")"),
    list(quote(pack_config(transform_theta = NA)),
         "config$transform_theta must be TRUE/FALSE flags without NA"),
    list(quote(pack_config(num_threads = 0)), "config$num_threads must be a single whole number >= 1"),
    list(quote(pack_config(obs_groups = list(1))),
         "config$obs_groups must be a matrix or a Matrix object, not list")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse1(case[[1]]))
})

test_that("a precision's size is checked before a map is allocated from n_gamma", {
  Q <- crossprod(diff(diag(3)))
  cases <- list(
    list(precision = list(Q = Q, rank = 2),
         msg = "precision$Q is 3 x 3 but gamma_map has 2147483647 columns"),
    list(precision = rep(1, 3),
         msg = "length(precision) (3) must match ncol(gamma_map) (2147483647)"))
  for (case in cases)
    expect_error(density_data(n_gamma = .Machine$integer.max, precision = case$precision),
                 case$msg, fixed = TRUE)
})

test_that("a precision's declared rank must not exceed the numerical rank of Q", {
  rw1 <- crossprod(diff(diag(3)))
  # two islands with uneven weights: rank 4 of 6, the null space not exact
  # in floating point
  W <- Matrix::sparseMatrix(i = c(1, 2, 4, 5), j = c(2, 3, 5, 6),
                            x = c(0.3, 1.7, 2.9, 0.11), dims = c(6, 6), symmetric = TRUE)
  islands <- 0.7 * (Matrix::Diagonal(x = Matrix::rowSums(W)) - W)
  refused <- list(
    list(precision = list(Q = rw1), msg = "precision$Q is singular (numerical rank 2 of 3): give its rank"),
    list(precision = list(Q = rw1, rank = 3), msg = "precision$rank (3) is larger than the numerical rank of Q (2)"),
    list(precision = list(Q = islands, rank = 5), msg = "precision$rank (5) is larger than the numerical rank of Q (4)"),
    list(precision = list(Q = -rw1, rank = 2), msg = "precision$Q is not positive semi-definite"),
    list(precision = list(Q = rw1 - diag(3) / 2, rank = 2), msg = "precision$Q is not positive semi-definite"))
  for (case in refused) {
    expect_error(density_data(n_theta = 1, precision = case$precision), case$msg,
                 fixed = TRUE, info = case$msg)
    # an edited object is checked again when its pack is built
    ok <- density_data(n_theta = 1, precision = list(Q = diag(nrow(case$precision$Q))))
    ok@precision <- case$precision
    expect_error(random_pack(ok), case$msg, fixed = TRUE, info = case$msg)
  }
  # rw2 over 2,000 nodes has nonzero eigenvalues of 1e-12 relative to its
  # largest: still rank n - 2
  n <- 2000
  D2 <- Matrix::bandSparse(n - 2, n, k = 0:2, diagonals = list(rep(1, n - 2), rep(-2, n - 2), rep(1, n - 2)))
  rw2 <- Matrix::crossprod(D2)
  # a smaller rank: effects under constraints, Q with a term along them
  accepted <- list(list(Q = rw1, rank = 2), list(Q = islands, rank = 4),
                   list(Q = rw1 + 1, rank = 2),
                   list(Q = rw1 + diag(3)), list(Q = rw2, rank = n - 2))
  for (precision in accepted)
    expect_s4_class(density_data(n_theta = 1, precision = precision), "density_data")
})
