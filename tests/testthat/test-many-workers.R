# The same seed gives the same replicates on two worker processes as in
# this one; profiles too. Workers load the installed package.

test_that("multisession workers give the sequential results", {
  skip_on_cran()
  fit <- many_poisson_fit()$fit
  stat <- function(f) c(fixef(f), f$sd)
  sequential <- bootstrap(fit, nsim = 4, FUN = stat, seed = 42)
  sequential_profile <- profile(fit, which = "x")
  expect_identical(sequential$threads, fit$model_data$threads)

  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  parallel <- bootstrap(fit, nsim = 4, FUN = stat, seed = 42)
  expect_identical(parallel$threads, 1L)
  expect_identical(parallel$t, sequential$t)
  expect_identical(nrow(parallel$failed), 0L)
  expect_equal(confint(profile(fit, which = "x")), confint(sequential_profile),
               tolerance = 1e-8)
})

test_that("a worker that dies costs its replicate only, and the next call works", {
  skip_on_cran()
  skip_on_os("windows")
  fit <- many_poisson_fit()$fit
  stat <- function(f) fixef(f)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  # the first replicate on a worker to find no flag file ends its process
  flag <- tempfile()
  session <- Sys.getpid()
  dying <- function(f) {
    if (Sys.getpid() != session && !file.exists(flag)) {
      file.create(flag)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    fixef(f)
  }
  expect_warning(b <- bootstrap(fit, nsim = 8, FUN = dying, seed = 3),
                 "1 of 8 bootstrap refits failed")
  expect_identical(nrow(b$failed), 1L)
  expect_match(b$failed$message, "the worker running this task failed")
  expect_identical(sum(stats::complete.cases(b$t)), 7L)
  # the replicates that finished are the ones an undisturbed run gives
  again <- bootstrap(fit, nsim = 8, FUN = stat, seed = 3)
  expect_identical(nrow(again$failed), 0L)
  done <- stats::complete.cases(b$t)
  expect_identical(b$t[done, ], again$t[done, ])
})
