# Serial evaluation of packs: joint log density, gradient and sparse Hessian
# over chosen shards, against the densities written out in R.

dl_grad <- function(h, x, shards = NULL, inner = FALSE, negate = FALSE) {
  .Call(routine("grad"), h, x, shards, inner, negate)
}
dl_hess <- function(h, x, shards = NULL, inner = FALSE, negate = FALSE, verbose = FALSE) {
  .Call(routine("hessian"), h, x, shards, inner, verbose, negate)
}

test_that("value, gradient and Hessian sum the listed shards in order", {
  h <- raw_combine_packs(pk_random(), pk_prior())
  ref <- pk_ref()
  cases <- list(
    list(shards = NULL, w = c(1, 1)),
    list(shards = c(1L, 0L), w = c(1, 1)),
    list(shards = c(0L, 0L), w = c(2, 0)),
    list(shards = 1L, w = c(0, 1)))
  for (case in cases) {
    w <- case$w
    info <- paste("shards", toString(case$shards))
    expect_equal(.Call(routine("joint_log_dens"), h, pk_x, case$shards, FALSE),
                 w[1] * ref$random + w[2] * ref$prior, tolerance = 1e-12, info = info)
    expect_equal(dl_grad(h, pk_x, case$shards),
                 w[1] * ref$grad_random + w[2] * ref$grad_prior, tolerance = 1e-12, info = info)
    expect_equal(as.matrix(dl_hess(h, pk_x, case$shards)),
                 w[1] * ref$hess_random + w[2] * ref$hess_prior,
                 tolerance = 1e-12, ignore_attr = TRUE, info = info)
  }
})

test_that("negate flips value, gradient and Hessian", {
  h <- raw_combine_packs(pk_random(), pk_prior())
  expect_identical(.Call(routine("joint_log_dens"), h, pk_x, NULL, TRUE),
                   -.Call(routine("joint_log_dens"), h, pk_x, NULL, FALSE))
  expect_identical(dl_grad(h, pk_x, negate = TRUE), -dl_grad(h, pk_x))
  expect_identical(as.matrix(dl_hess(h, pk_x, negate = TRUE)), -as.matrix(dl_hess(h, pk_x)))
})

test_that("the Hessian is symmetric sparse with repeated cells summed", {
  h <- raw_combine_packs(pk_random(), pk_prior())
  H <- dl_hess(h, pk_x)
  expect_s4_class(H, "dsCMatrix")
  expect_identical(dim(H), c(6L, 6L))
  # random: 3 diagonal + 3 (gamma, sd) + (sd, sd); the prior's (sd, sd) joins it
  expect_length(H@x, 7L)
  ref <- pk_ref()
  expect_equal(H[6, 6], ref$hess_random[6, 6] + ref$hess_prior[6, 6], tolerance = 1e-12)
})

test_that("inner derivatives cover gamma only; an empty pattern gives no entries", {
  h <- raw_combine_packs(pk_random(), pk_prior())
  ref <- pk_ref()
  g <- dl_grad(h, pk_x, inner = TRUE)
  expect_identical(g[c(1, 2, 6)], c(0, 0, 0))
  expect_equal(g[3:5], ref$grad_random[3:5], tolerance = 1e-12)
  H <- dl_hess(h, pk_x, inner = TRUE)
  expect_equal(as.matrix(H), diag(c(0, 0, diag(ref$hess_random)[3:5], 0)),
               tolerance = 1e-12, ignore_attr = TRUE)
  empty <- dl_hess(h, pk_x, shards = 1L, inner = TRUE)
  expect_s4_class(empty, "dsCMatrix")
  expect_identical(dim(empty), c(6L, 6L))
  expect_length(empty@x, 0L)
})

test_that("verbose Hessian reports start and end", {
  h <- pk_prior()
  expect_output(dl_hess(h, pk_x, verbose = TRUE),
                "Starting Hessian computation...\nHessian computation completed successfully",
                fixed = TRUE)
})

test_that("a parameter vector too short for a shard is refused", {
  h <- raw_combine_packs(pk_random(), pk_prior())
  expect_identical(error_message(.Call(routine("joint_log_dens"), h, pk_x[-6], NULL, FALSE)),
                   "x has length 5 but the pack has 6 parameters")
  expect_identical(error_message(dl_grad(h, pk_x[-6])),
                   "x has length 5 but the pack has 6 parameters")
  expect_identical(error_message(dl_hess(h, pk_x[1:2], shards = 1L)),
                   "x has length 2 but the pack has 6 parameters")
  # so is a longer one, by every routine
  longer <- c(pk_x, 9)
  msg <- "x has length 7 but the pack has 6 parameters"
  expect_identical(error_message(.Call(routine("joint_log_dens"), h, longer, NULL, FALSE)), msg)
  expect_identical(error_message(dl_grad(h, longer)), msg)
  expect_identical(error_message(dl_hess(h, longer)), msg)
})

test_that("the Hessian sums repeated cells itself: R's sum is not called, NaN is kept", {
  h <- raw_combine_packs(pk_random(), pk_prior())
  before <- dl_hess(h, pk_x)
  assign("sum", function(...) 42, envir = globalenv())
  on.exit(rm("sum", envir = globalenv()))
  expect_identical(dl_hess(h, pk_x), before)
  # A negative scale makes the sd-sd cell, summed over both shards, NaN.
  x <- pk_x
  x[6] <- -1
  H <- dl_hess(h, x)
  expect_length(H@x, 7L)
  expect_true(is.nan(H[6, 6]))
})

test_that("non-finite values come back with a warning, as from R's densities", {
  pk <- random_pack(density_data(n_gamma = 3, n_theta = 1, precision = rep(1, 3)))
  cases <- list(
    list(x = c(0.5, -1, 0, -1), what = "the joint log density"),  # negative sd
    list(x = c(0.5, -1, Inf, 1), what = "the joint log density"))
  for (case in cases) {
    expect_warning(v <- joint_log_dens(pk, case$x), paste(case$what, "has 1 non-finite"),
                   info = toString(case$x))
    expect_false(is.finite(v))
    expect_warning(g <- joint_log_dens_grad(pk, case$x), "the gradient has",
                   info = toString(case$x))
    expect_false(all(is.finite(g)))
  }
  expect_warning(H <- joint_log_dens_hessian(pk, c(0.5, -1, Inf, 1)), "the Hessian has")
  expect_silent(joint_log_dens(pk, c(0.5, -1, 0, 1)))
})

test_that("packs assigned to several threads are refused; one thread and clones pass", {
  h <- raw_combine_packs(pk_random(), pk_prior())
  .Call(routine("assign_owner_threads"), h, 2L, NULL)
  msg <- paste("joint_log_dens/grad/hessian are serial debug APIs; this handle has",
               "num_threads=2 from ad_pack(). Use clone_ad_pack_ptr() before ad_pack(),",
               "or call dens on that plain ptr (or ad_pack with num_threads=1).")
  expect_identical(error_message(.Call(routine("joint_log_dens"), h, pk_x, NULL, FALSE)), msg)
  expect_identical(error_message(dl_grad(h, pk_x)), msg)
  expect_identical(error_message(dl_hess(h, pk_x)), msg)
  ref <- pk_ref()
  copy <- .Call(routine("clone_ad_pack_ptr_impl"), h)
  expect_equal(.Call(routine("joint_log_dens"), copy, pk_x, NULL, FALSE), ref$random + ref$prior,
               tolerance = 1e-12)
  .Call(routine("assign_owner_threads"), h, 1L, NULL)
  expect_equal(dl_grad(h, pk_x), ref$grad_random + ref$grad_prior, tolerance = 1e-12)
})
