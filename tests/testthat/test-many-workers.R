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

test_that("a worker that dies during a profile costs its direction only, and the next call works", {
  skip_on_cran()
  skip_on_os("windows")
  fit <- many_poisson_fit()$fit
  undisturbed <- profile(fit, which = "x")
  est <- attr(undisturbed, "estimates")[["x"]]
  # Every worker process ends itself at its second refit if it is the first
  # to get there (dir.create() succeeds for one process only), so one
  # direction dies with some of its points done; workers started again
  # afterwards find the directory and live.
  flag <- tempfile()
  dying <- bquote({
    loadNamespace("tessivorn")
    suppressMessages(trace("fit_laplace", where = asNamespace("tessivorn"), print = FALSE,
                           tracer = quote({
      options(profile_test_refits = getOption("profile_test_refits", 0) + 1)
      if (getOption("profile_test_refits") == 2 && dir.create(.(flag), showWarnings = FALSE))
        tools::pskill(Sys.getpid(), tools::SIGKILL)
    })))
  })
  old_plan <- future::plan(future::multisession, workers = 2, rscript_startup = dying)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_warning(pr <- profile(fit, which = "x"), "stopped early in 1 direction")
  expect_true(dir.exists(flag))
  msg <- attr(pr, "messages")
  expect_identical(nrow(msg), 1L)
  expect_match(msg$message, "the worker running this task failed")
  # the dead direction has no points (none half-kept), the other is intact
  side <- function(p, up) p[if (up) p$value > est else p$value < est, c("value", "deviance")]
  dead_up <- msg$direction == "up"
  expect_identical(nrow(side(pr, dead_up)), 0L)
  expect_equal(side(pr, !dead_up), side(undisturbed, !dead_up), tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_identical(sum(pr$value == est), 1L)
  ci <- confint(pr)
  expect_true(is.na(ci[1, if (dead_up) 2 else 1]))
  expect_equal(ci[1, if (dead_up) 1 else 2], confint(undisturbed)[1, if (dead_up) 1 else 2],
               tolerance = 1e-8)

  # the workers are started again: a second profile is whole
  again <- profile(fit, which = "x")
  expect_identical(nrow(attr(again, "messages")), 0L)
  expect_equal(confint(again), confint(undisturbed), tolerance = 1e-8)
})
