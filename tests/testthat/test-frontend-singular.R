# A standard deviation estimated at zero: flagged at fit time as lme4 flags
# it, found by lme4::isSingular(), and given a Wald interval on the sd scale.

test_that("a fit at the boundary says so and its sd interval starts at zero", {
  skip_if_not_installed("lme4")
  data("Dyestuff2", package = "lme4", envir = environment())
  expect_message(fit <- suppressWarnings(tessivorn(Yield ~ 1 + (1 | Batch), data = Dyestuff2,
                                                   family = gaussian)),
                 "boundary \\(singular\\) fit: the standard deviation of Batch.* is estimated at 0")
  expect_true(lme4::isSingular(fit))
  sd_row <- grep("^log\\(sd Batch", rownames(confint(fit)))
  log_ci <- confint(fit)[sd_row, ]
  natural <- confint(fit, sd_scale = "natural")[sd_row, ]
  expect_identical(unname(log_ci[1L]), -Inf)
  expect_identical(unname(natural[1L]), 0)
  # the upper limit is on the scale of the data (sigma about 3.7), not e^16000
  expect_true(natural[2L] > 0 && natural[2L] < 10)
  expect_equal(unname(natural[2L]), exp(unname(log_ci[2L])))
})

test_that("a fit away from the boundary gives no message and log-scale intervals", {
  d <- frontend_data(n = 48)
  expect_no_message(fit <- suppressWarnings(tessivorn(y ~ x + (1 | a), data = d,
                                                      family = poisson)))
  skip_if_not_installed("lme4")
  expect_false(lme4::isSingular(fit))
  ci <- confint(fit)
  se <- sqrt(diag(fit$vcov_full))[["log(sd a.(Intercept))"]]
  expect_equal(unname(ci["log(sd a.(Intercept))", ]),
               log(fit$sd[["a.(Intercept)"]]) + qnorm(c(0.025, 0.975)) * se)
})

test_that("an outer search that ends in false convergence says so", {
  # Poisson counts fitted as negative binomial: the dispersion runs off to
  # infinity and the search reports false convergence
  set.seed(1)
  d <- data.frame(g = factor(rep(1:6, each = 10)), x = rnorm(60))
  d$y <- rpois(60, exp(0.5 + 0.4 * d$x + rnorm(6, sd = 0.5)[d$g]))
  warned <- character()
  fit <- withCallingHandlers(tessivorn(y ~ x + (1 | g), data = d, family = nbinom2),
                             warning = function(w) {
                               warned <<- c(warned, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_identical(fit$optimizer$message, "false convergence (8)")
  expect_match(warned, "outer optimisation may not have converged.*false convergence \\(8\\)",
               all = FALSE)
})
