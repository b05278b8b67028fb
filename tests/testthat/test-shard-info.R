# What packs report about their shards: counts, sizes, tape sizes and
# patterns in global 0-based positions.

test_that("sizes, tape sizes and patterns of a compact random-effect shard", {
  h <- pk_random()
  expect_identical(raw_shard_sizes(h, 0), list(
    n_inner = 6L, n_outer = 6L, n_beta = 2L, n_theta = 1L, nnz_grad_inner = 3L,
    nnz_grad_outer = 4L, nnz_hes_inner = 3L, nnz_hes_outer = 7L))
  tape <- raw_shard_tape_sizes(h, 0)
  expect_named(tape, c("domain", "n_global", "size_op", "size_var", "nnz_grad",
                       "nnz_grad_inner", "nnz_hes", "nnz_hes_inner", "predictors"))
  # the tape holds gamma and sd only, out of six parameters
  expect_identical(tape[c("domain", "n_global", "nnz_grad", "nnz_grad_inner", "nnz_hes",
                          "nnz_hes_inner", "predictors")],
                   list(domain = 4L, n_global = 6L, nnz_grad = 4L, nnz_grad_inner = 3L,
                        nnz_hes = 7L, nnz_hes_inner = 3L, predictors = 0L))
  expect_true(tape$size_op > 0L && tape$size_var > 0L)
  p <- raw_shard_pattern(h, 0)
  expect_named(p, c("grad", "grad_inner", "row_hess", "col_hess", "row_hess_inner",
                    "col_hess_inner"))
  expect_setequal(p$grad, 2:5)
  expect_setequal(p$grad_inner, 2:4)
  expect_setequal(hess_entries(h, 0),
                  c("2,2", "3,3", "4,4", "2,5", "3,5", "4,5", "5,5"))
  expect_setequal(hess_entries(h, 0, inner = TRUE), c("2,2", "3,3", "4,4"))
})

test_that("observation groups report global positions of their own parameters", {
  h <- pk_obs()
  expect_identical(pack_n(h), 3L)
  # group 3: both fixed effects and gamma[3] (position 4); sd is not used
  p <- raw_shard_pattern(h, 2)
  expect_setequal(p$grad, c(0L, 1L, 4L))
  expect_identical(p$grad_inner, 4L)
  expect_identical(raw_shard_tape_sizes(h, 2)$n_global, 6L)
})

test_that("a shard without random effects has empty inner patterns", {
  h <- pk_prior()
  expect_identical(raw_shard_sizes(h, 0)$nnz_grad_inner, 0L)
  p <- raw_shard_pattern(h, 0)
  expect_identical(p$grad_inner, integer(0))
  expect_identical(p$row_hess_inner, integer(0))
  expect_identical(p$grad, 5L)
})

test_that("n_groups counts combined shards; shard numbers are range-checked", {
  h <- raw_combine_packs(pk_obs(), pk_random(), pk_prior())
  expect_identical(pack_n(h), 5L)
  expect_identical(raw_shard_sizes(h, 4)$nnz_grad_outer, raw_shard_tape_sizes(h, 4)$nnz_grad)
  for (f in list(raw_shard_sizes, raw_shard_tape_sizes, raw_shard_pattern)) {
    expect_identical(error_message(f(h, -1)), "shard index -1 out of range [0, 4]")
    expect_identical(error_message(f(h, 5)), "shard index 5 out of range [0, 4]")
  }
})

test_that("recorded tapes are optimised: sums of observations keep no partial sums", {
  # A Poisson group with an intercept, two covariates and a random intercept
  # records, per observation, the two covariate products, the linear
  # predictor and its exponential; sum(y * eta) is one coefficient per
  # parameter. A product y * eta per observation would add about 0.9
  # variables per observation, partial sums as variables of their own
  # about three.
  set.seed(2)
  n <- 200
  A <- Matrix::sparseMatrix(i = seq_len(n), j = rep(1:4, length.out = n), x = 1,
                            dims = c(n, 4))
  obs <- density_data(rpois(n, 2), X = cbind(1, rnorm(n), rnorm(n)), A = A, n_theta = 1,
                      density = "poisson_obs")
  sizes <- tape_sizes(ad_pack(obs_pack(obs, pack_config()), num_threads = 1))
  expect_lt(sizes$size_var, 4.5 * n)
})
