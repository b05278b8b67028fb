# Sparsity subsets of recorded tapes: gradient-only tapes, external against
# discovered Hessian patterns, compact tape domains, global positions, clones.

n_obs <- 10
y <- c(0.3, -1.1, 0.8, 1.9, -0.4, 0.2, 1.4, -0.7, 0.5, 1.0)
groups <- raw_groups(list(c(0, 3, 6, 9), c(1, 4, 7), c(2, 5, 8)), n_obs)
gauss <- glmm_data("gaussian_obs", y)

test_that("without hessian_sparsity tapes are gradient-only", {
  x <- glmm_x(1)
  full <- raw_obs_pack(gauss, glmm_config(x, obs_groups = groups))
  out <- capture.output(
    grad_only <- raw_obs_pack(gauss, glmm_config(x, obs_groups = groups,
                                             hessian_sparsity = FALSE, verbose = TRUE)))
  expect_true("skipping Hessian sparsity (grad-only)" %in% out)
  expect_true("  sparsity: grad 4, grad_inner 1, hes full 0, hes upper 0, hes_inner 0" %in% out)
  for (s in 0:2) {
    sizes <- raw_shard_sizes(grad_only, s)
    expect_equal(c(sizes$nnz_hes_outer, sizes$nnz_hes_inner), c(0L, 0L))
    expect_equal(sizes$nnz_grad_outer, 4L)
  }
  expect_equal(pack_grad(grad_only, x), pack_grad(full, x))
  expect_true(all(pack_hess(grad_only, x) == 0))
  # The same holds for a parameter pack without a supplied pattern.
  prior <- param_pack(methods::initialize(gauss, y = 2), glmm_config(x, hessian_sparsity = FALSE),
                      "exp_prior")
  expect_equal(raw_shard_sizes(prior, 0)$nnz_hes_outer, 0L)
  expect_equal(raw_shard_sizes(prior, 0)$nnz_grad_outer, 1L)
})

test_that("external and discovered Hessian patterns give equal Hessians", {
  x <- glmm_x(2)
  build <- function(obs_hessian) {
    out <- capture.output(h <- raw_obs_pack(gauss, glmm_config(
      x, obs_groups = groups, obs_hessian = obs_hessian, verbose = TRUE)))
    list(h = h, out = out)
  }
  analytic <- build("analytic")
  discover <- build("discover")
  expect_equal(sum(analytic$out == "using external Hessian sparsity pattern"), 3)
  expect_equal(sum(discover$out == "discovering Hessian sparsity pattern"), 3)
  for (inner in c(FALSE, TRUE)) {
    expect_equal(pack_hess(analytic$h, x, inner), pack_hess(discover$h, x, inner),
                 tolerance = 1e-12)
  }
  # An external pattern is used even without hessian_sparsity.
  dd <- glmm_data("", y, precision = c(1, 2, 3))
  re <- random_diagonal_pack(dd, glmm_config(x, hessian_sparsity = FALSE))
  expect_equal(raw_shard_sizes(re, 0)$nnz_hes_outer, 7L)
})

test_that("compact tapes give the values and derivatives of whole-vector tapes", {
  x <- glmm_x(3)
  compact <- raw_obs_pack(gauss, glmm_config(glmm_x(8), obs_groups = groups))
  whole <- raw_obs_pack(gauss, glmm_config(glmm_x(8), obs_groups = groups,
                                       compact_tape = FALSE))
  expect_equal(raw_shard_tape_sizes(compact, 0)$domain, 4L)
  expect_equal(raw_shard_tape_sizes(whole, 0)$domain, 6L)
  expect_equal(pack_dens(compact, x), pack_dens(whole, x), tolerance = 1e-14)
  for (inner in c(FALSE, TRUE)) {
    expect_equal(pack_grad(compact, x, inner), pack_grad(whole, x, inner), tolerance = 1e-14)
    expect_equal(pack_hess(compact, x, inner), pack_hess(whole, x, inner), tolerance = 1e-14)
  }
})

test_that("get_sparse_pattern reports global positions for compact tapes", {
  h <- raw_obs_pack(gauss, glmm_config(glmm_x(1), obs_groups = groups))
  # Group 2 (observations 1, 4, 7) uses both betas, gamma 2 and theta.
  p <- raw_shard_pattern(h, 1)
  expect_equal(sort(p$grad), c(0L, 1L, 3L, 5L))
  expect_equal(p$grad_inner, 3L)
  expect_equal(c(p$row_hess_inner, p$col_hess_inner), c(3L, 3L))
  expect_true(all(p$row_hess <= p$col_hess))
  expect_setequal(paste(p$row_hess, p$col_hess),
                  c("0 0", "0 1", "0 3", "0 5", "1 1", "1 3", "1 5", "3 3", "3 5", "5 5"))
  whole <- raw_obs_pack(gauss, glmm_config(glmm_x(1), obs_groups = groups, compact_tape = FALSE))
  expect_equal(raw_shard_pattern(whole, 1), p)
})

test_that("a cloned pack evaluates like its source, also after the source is gone", {
  x <- glmm_x(4)
  src <- raw_obs_pack(gauss, glmm_config(x, obs_groups = groups))
  expected <- list(pack_dens(src, x), pack_grad(src, x), pack_hess(src, x))
  copy <- .Call(routine("clone_ad_pack_ptr_impl"), src)
  rm(src)
  gc()
  expect_equal(list(pack_dens(copy, x), pack_grad(copy, x), pack_hess(copy, x)), expected)
})

test_that("a group that reads no parameter is taped over a placeholder", {
  skip_if_not_installed("callr")
  res <- callr::r(function(helpers) {
    library(tessivorn)
    for (helper in helpers) source(helper)
    y <- c(3L, 0L, 1L, 4L, 2L, 0L, 5L, 1L, 2L, 3L)
    x <- glmm_x(1)[1:5]
    cfg <- list(beta = x[1:2], gamma = x[3:5],
                obs_groups = raw_groups(list(c(0, 1), integer(0), 2), 10))
    h <- raw_obs_pack(glmm_data("poisson_obs", y, n_theta = 0), cfg)
    none <- methods::new("density_data", beta_map = raw_dgc(integer(0), integer(0), 0, 0),
                         gamma_map = raw_dgc(integer(0), integer(0), 0, 0),
                         theta_map = raw_dgc(integer(0), integer(0), 0, 0),
                         ATp = raw_dgc(integer(0), integer(0), 0, 0),
                         XTp = raw_dgc(integer(0), integer(0), 0, 0),
                         elgm_matrix = raw_dgc(integer(0), integer(0), 0, 0),
                         y = 2, weights = numeric(0), precision = NULL, density = "")
    list(dens = pack_dens(h, x), grad = pack_grad(h, x), hess = pack_hess(h, x),
         sizes = raw_shard_sizes(h, 1), domain = raw_shard_tape_sizes(h, 1)$domain,
         empty = error_message(param_pack(none, list(), "exp_prior")))
  }, args = list(helpers = test_path(c("helper-access.R", "helper-raw-model-data.R",
                                        "helper-glmm-packs.R"))))
  x <- c(glmm_x(1)[1:5], 0)
  eta <- glmm_eta(x, 10)[1:3]
  y <- c(3L, 0L, 1L)
  expect_equal(res$dens, sum(dpois(y, exp(eta), log = TRUE)), tolerance = 1e-12)
  expect_equal(res$domain, 1L)
  expect_equal(c(res$sizes$nnz_grad_outer, res$sizes$nnz_hes_outer), c(0L, 0L))
  expect_equal(res$grad[1], sum(y - exp(eta)))
  expect_equal(res$hess[1, 1], -sum(exp(eta)))
  expect_identical(res$empty, "cannot tape a term of a model without parameters")
})

test_that("Hessians of overlapping cliques with a shared scale match numerical ones", {
  skip_if_not_installed("numDeriv")
  # Crossed random effects: every observation touches two random effects, the
  # intercept, a slope and the scale, so the colouring must keep apart columns
  # that meet in many rows.
  set.seed(11)
  n <- 30
  f1 <- rep(1:5, length.out = n)
  f2 <- rep(1:6, each = 5)
  A <- cbind(Matrix::sparseMatrix(i = 1:n, j = f1, x = 1, dims = c(n, 5)),
             Matrix::sparseMatrix(i = 1:n, j = f2, x = 0.5, dims = c(n, 6)))
  X <- cbind(1, rnorm(n))
  y <- rnorm(n)
  obs <- density_data(y, X = X, A = A, n_theta = 1, density = "gaussian_obs")
  config <- pack_config(transform_theta = TRUE)
  x <- c(0.2, -0.4, rnorm(11, sd = 0.3), log(0.8))
  for (groups in list(NULL, rep(1:3, length.out = n))) {
    pack <- tessivorn::obs_pack(obs, config, groups = groups)
    H <- as.matrix(joint_log_dens_hessian(pack, x))
    expect_equal(H, numDeriv::hessian(function(z) joint_log_dens(pack, z), x),
                 tolerance = 1e-6, ignore_attr = TRUE)
    inner <- as.matrix(joint_log_dens_hessian(pack, x, inner = TRUE))
    expect_equal(inner[3:13, 3:13], H[3:13, 3:13], tolerance = 1e-12, ignore_attr = TRUE)
  }
})
