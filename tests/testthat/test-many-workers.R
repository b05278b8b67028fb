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
