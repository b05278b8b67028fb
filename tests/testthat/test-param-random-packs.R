# Parameter and random-effect packs: values, the Hessian patterns the
# builders supply from the precision, and their errors.

n_obs <- 10
y <- c(3L, 0L, 1L, 4L, 2L, 0L, 5L, 1L, 2L, 3L)
d <- c(1, 2, 0.5)
tridiag <- Matrix::sparseMatrix(i = c(1, 1, 2, 2, 3), j = c(1, 2, 2, 3, 3),
                                x = c(2, -1, 2, -1, 2), dims = c(3, 3),
                                symmetric = TRUE)
mult_precision <- list(Q = tridiag, log_det = 1.3, rank = 3)

test_that("a Poisson mixed model assembled from three packs equals R's density", {
  x <- glmm_x(1)
  dd <- glmm_data("poisson_obs", y, precision = d)
  cfg <- glmm_config(glmm_x(9))
  h <- raw_combine_packs(raw_obs_pack(dd, cfg), random_diagonal_pack(dd, cfg),
                     param_pack(methods::initialize(dd, y = 2), cfg, "exp_prior"))
  sd <- x[6]
  ref <- sum(dpois(y, exp(glmm_eta(x, n_obs)), log = TRUE)) +
    sum(dnorm(x[3:5], 0, sd / sqrt(d), log = TRUE)) +
    dexp(sd, 2, log = TRUE) + log(sd)
  expect_equal(pack_n(h), 3L)
  expect_equal(pack_dens(h, x), ref, tolerance = 1e-12)
})

test_that("random_mult equals the Gaussian log density with precision Q / sd^2", {
  x <- glmm_x(2)
  dd <- glmm_data("", y, precision = mult_precision)
  h <- random_mult_pack(dd, glmm_config(x))
  g <- x[3:5]
  L <- log(x[6])
  ref <- -0.5 * exp(-2 * L) * sum(g * (as.matrix(tridiag) %*% g)) - 3 * L +
    0.5 * 1.3 - 0.5 * log(2 * pi) * 3
  expect_equal(pack_dens(h, x), ref, tolerance = 1e-12)
})

test_that("random-effect packs carry the exact Hessian pattern of their precision", {
  skip_if_not_installed("numDeriv")
  x <- glmm_x(3)
  upper <- function(r, c) sort(paste(r, c, sep = ","))
  cases <- list(
    diagonal = list(pack = random_diagonal_pack(glmm_data("", y, precision = d), glmm_config(x)),
                    entries = upper(c(5, 2, 3, 4, 2, 3, 4), c(5, 2, 3, 4, 5, 5, 5))),
    mult = list(pack = random_mult_pack(glmm_data("", y, precision = mult_precision),
                                        glmm_config(x)),
                entries = upper(c(2, 2, 3, 3, 4, 2, 3, 4, 5), c(2, 3, 3, 4, 4, 5, 5, 5, 5))))
  for (name in names(cases)) {
    h <- cases[[name]]$pack
    expect_equal(sort(hess_entries(h, 0)), cases[[name]]$entries, label = name)
    expect_equal(sort(hess_entries(h, 0, inner = TRUE)),
                 grep("5", cases[[name]]$entries, value = TRUE, invert = TRUE), label = name)
    # The betas are in the domain (beta_map refers to them) but untouched.
    expect_equal(raw_shard_tape_sizes(h, 0)$domain, 6L, label = name)
    H <- pack_hess(h, x)
    expect_equal(H, numDeriv::hessian(function(z) pack_dens(h, z), x), tolerance = 1e-6,
                 label = name)
    expect_true(all(H[1:2, ] == 0), label = name)
  }
})

test_that("random effects without a scale hyper-parameter have unit variance", {
  x <- glmm_x(4)[1:5]
  cfg <- glmm_config(c(x, 0))
  cfg$theta <- numeric(0)
  diag_pack <- random_diagonal_pack(glmm_data("", y, precision = d, n_theta = 0), cfg)
  expect_equal(sort(hess_entries(diag_pack, 0)), c("2,2", "3,3", "4,4"))
  expect_equal(pack_dens(diag_pack, x), sum(dnorm(x[3:5], 0, 1 / sqrt(d), log = TRUE)),
               tolerance = 1e-12)
  mult <- random_mult_pack(glmm_data("", y, precision = mult_precision, n_theta = 0), cfg)
  expect_equal(sort(hess_entries(mult, 0)), c("2,2", "2,3", "3,3", "3,4", "4,4"))
})

test_that("parameter and random-effect builders reject bad input", {
  x <- glmm_x(1)
  cfg <- glmm_config(x)
  cases <- list(
    list(quote(param_pack(glmm_data("", y), cfg, "poisson_obs")),
         "unknown parameters density: poisson_obs"),
    list(quote(random_diagonal_pack(glmm_data("", y), cfg)),
         "precision is required for random densities"),
    list(quote(random_diagonal_pack(glmm_data("", y, precision = c(1, 2)), cfg)),
         "length(precision) (2) must match ncol(gamma_map) (3)"),
    list(quote(random_diagonal_pack(glmm_data("", y, precision = d), glmm_config(x, gamma = 1))),
         "length(config$gamma) (1) must match nrow(gamma_map) (3)"),
    list(quote(random_mult_pack(glmm_data("", y), cfg)),
         "random_mult precision must be list(Q = <dsCMatrix>, log_det, rank)"),
    list(quote(random_mult_pack(glmm_data("", y, precision = list(Q = tridiag[1:2, 1:2])), cfg)),
         "random_mult Q is 2 x 2 but gamma_map has 3 columns"),
    list(quote(param_pack(glmm_data("", y), glmm_config(x, theta = c(1, 2)), "gaussian_extra")),
         "length(config$theta) (2) must match nrow(theta_map) (1)"))
  for (case in cases) expect_identical(error_message(eval(case[[1]])), case[[2]])
})
