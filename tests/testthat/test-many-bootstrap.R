# bootstrap(): replicates are refits of simulated responses, follow the
# seed, report failures with their replicate numbers, and summarise.

test_that("replicates are FUN of refits of the simulated responses", {
  fit <- many_poisson_fit()$fit
  responses <- bootstrap(fit, nsim = 3, FUN = function(f) as.numeric(f$y), seed = 7)$t
  expect_identical(dim(responses), c(3L, nobs(fit)))
  expect_false(any(duplicated(responses)))
  expect_false(any(apply(responses, 1L, identical, as.numeric(fit$y))))

  b <- bootstrap(fit, nsim = 3, seed = 7)
  expect_s3_class(b, "tessivorn_bootstrap")
  expect_identical(b$t0, fixef(fit))
  expect_identical(dimnames(b$t), list(NULL, names(fixef(fit))))
  for (i in 1:3)
    expect_equal(b$t[i, ], fixef(quietly(refit(fit, responses[i, ]))), tolerance = 1e-10)
  expect_identical(bootstrap(fit, nsim = 3, seed = 7)$t, b$t)
  expect_false(isTRUE(all.equal(bootstrap(fit, nsim = 3, seed = 8)$t, b$t)))
  # without a seed the streams come from the session's generator
  set.seed(2)
  first <- bootstrap(fit, nsim = 2)$t
  set.seed(2)
  expect_identical(bootstrap(fit, nsim = 2)$t, first)

  # further arguments reach FUN; summaries are over the replicates
  scaled <- bootstrap(fit, nsim = 3, FUN = function(f, k) k * fixef(f), seed = 7, k = 2)
  expect_equal(scaled$t, 2 * b$t)
  s <- summary(b, level = 0.9)
  expect_equal(s$table[, "bias"], colMeans(b$t) - b$t0)
  expect_equal(s$table[, "std.error"], apply(b$t, 2L, sd))
  ci <- confint(b, parm = "x", level = 0.9)
  expect_equal(unname(ci[1, ]), unname(quantile(b$t[, "x"], c(0.05, 0.95))))
  expect_identical(dimnames(ci), list("x", c("5 %", "95 %")))
  expect_equal(s$table["x", 4:5], ci[1, ])
  expect_equal(as.data.frame(b), data.frame(replicate = 1:3, b$t, check.names = FALSE))
  expect_output(print(b), "3 of 3 refits succeeded")
})

test_that("a failing replicate is reported with its number and kept out of summaries", {
  fit <- many_poisson_fit()$fit
  totals <- bootstrap(fit, nsim = 4, FUN = function(f) sum(f$y), seed = 3)$t[, 1]
  boom <- function(f) if (sum(f$y) == totals[[2]]) stop("boom") else fixef(f)
  expect_warning(b <- bootstrap(fit, nsim = 4, FUN = boom, seed = 3),
                 "1 of 4 bootstrap refits failed \\(replicate 2\\)")
  expect_identical(b$failed, data.frame(replicate = 2L, message = "boom"))
  expect_true(all(is.na(b$t[2, ])))
  expect_false(anyNA(b$t[-2, ]))
  expect_identical(as.data.frame(b)$replicate, c(1L, 3L, 4L))
  expect_equal(summary(b)$table[, "bias"], colMeans(b$t[-2, ]) - b$t0)
  expect_output(print(b), "3 of 4 refits succeeded.*1 replicate failed:.*replicate 2: boom")

  # a FUN value of another length than for the fit fails that replicate
  short <- function(f) if (sum(f$y) == totals[[4]]) 1 else fixef(f)
  expect_warning(b <- bootstrap(fit, nsim = 4, FUN = short, seed = 3), "replicate 4\\)")
  expect_match(b$failed$message, "FUN returned numeric of length 1, not a numeric vector of length 2")
})

test_that("progress is reported once per replicate", {
  fit <- many_poisson_fit()$fit
  old <- options(progressr.enable = TRUE)  # off by default outside interactive sessions
  on.exit(options(old))
  updates <- 0L
  progressr::with_progress(
    withCallingHandlers(bootstrap(fit, nsim = 3, seed = 1), progression = function(p) {
      if (identical(p$type, "update")) updates <<- updates + 1L
    }), handlers = progressr::handler_void())
  expect_identical(updates, 3L)
})

test_that("bad bootstrap input is refused", {
  fit <- many_poisson_fit()$fit
  cases <- list(
    list(list(nsim = 0), "nsim must be a single whole number >= 1"),
    list(list(nsim = 2.5), "nsim must be a single whole number >= 1"),
    list(list(nsim = c(2, 3)), "nsim must be a single whole number >= 1"),
    list(list(nsim = "3"), "nsim must be a single whole number >= 1"),
    list(list(nsim = NA), "nsim must be a single whole number >= 1"),
    list(list(nsim = 2, seed = "a"), "seed must be NULL or a single whole number"),
    list(list(nsim = 2, seed = 2^40), "seed must be NULL or a single whole number"),
    list(list(nsim = 2, FUN = function(f) "a"), "FUN must return a numeric vector for the fit, not character"),
    list(list(nsim = 2, FUN = function(f) vcov(f)), "FUN must return a numeric vector for the fit, not an array"),
    list(list(nsim = 2, threads = 0), "threads must be a single whole number >= 1"),
    list(list(nsim = 2, re.form = ~ x), "re.form must be NULL"))
  for (case in cases) expect_error(do.call(bootstrap, c(list(fit), case[[1]])), case[[2]])
})
