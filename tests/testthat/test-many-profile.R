# Likelihood profiles: intervals against constrained fits computed
# independently (fixed effects through offsets, the standard deviation
# through the low-level log likelihood), early stops, and bad input.

# The value where the deviance difference `deviance(v)` crosses the 95%
# chi-square cutoff, between the estimate and `far`.
crossing <- function(deviance, estimate, far) {
  cutoff <- qchisq(0.95, 1)
  uniroot(function(v) deviance(v) - cutoff, sort(c(estimate, far)), tol = 1e-7)$root
}

test_that("profile intervals agree with directly computed constrained fits", {
  m <- many_poisson_fit()
  fit <- m$fit
  d <- m$data
  pr <- profile(fit, which = c("(Intercept)", "x", "log(sd a.(Intercept))"))
  expect_s3_class(pr, "tessivorn_profile")
  expect_named(pr, c("parameter", "value", "deviance", "zeta"))
  expect_true(all(pr$deviance > -1e-6))
  expect_identical(nrow(attr(pr, "messages")), 0L)
  ci <- confint(pr)
  est <- c(fixef(fit), fit$theta)
  expect_true(all(ci[, 1] < est & est < ci[, 2]))
  se <- sqrt(diag(vcov(fit, full = TRUE)))

  top <- logLik(fit)
  with_offset <- function(f, off) {
    d$off <- off
    2 * (top - logLik(quietly(tessivorn(f, data = d, family = poisson))))
  }
  deviances <- list(
    "(Intercept)" = function(v) with_offset(y ~ 0 + x + offset(off) + (1 | a), log(d$n) + v),
    x = function(v) with_offset(y ~ 1 + offset(off) + (1 | a), log(d$n) + v * d$x))
  # the standard deviation: the low-level log likelihood maximised over the
  # (scaled) fixed effects at a fixed log sd; the offset's coefficient is 1
  pack <- tessivorn::model_pack(fit)
  best <- laplace_log_lik(pack, fit$par, fit$gamma)[[1]]
  deviances[["log(sd a.(Intercept))"]] <- function(v) {
    value <- function(b) laplace_log_lik(pack, c(b, 1, v), fit$gamma)
    opt <- nlminb(fit$par[1:2], function(b) -value(b)[[1]],
                  function(b) -attr(value(b), "gradient")[1:2])
    2 * (best + opt$objective)
  }
  for (name in names(deviances)) {
    direct <- c(crossing(deviances[[name]], est[[name]], est[[name]] - 4 * se[[name]]),
                crossing(deviances[[name]], est[[name]], est[[name]] + 4 * se[[name]]))
    expect_equal(unname(ci[name, ]), direct, tolerance = 1e-3, label = name)
  }

  # confint(method = "profile") reads the same profile; Wald stays the default
  expect_equal(confint(fit, parm = "x", method = "profile"), ci["x", , drop = FALSE])
  expect_identical(confint(fit), confint(fit, method = "Wald"))
  natural <- confint(fit, parm = 3, method = "profile", sd_scale = "natural")
  expect_equal(unname(natural), unname(exp(ci[3, , drop = FALSE])))
  expect_identical(rownames(natural), "sd a.(Intercept)")
  # a lower level reads a narrower interval from the same points
  narrow <- confint(pr, parm = "x", level = 0.8)
  expect_true(narrow[1] > ci["x", 1] && narrow[2] < ci["x", 2])
  expect_output(print(pr), "Likelihood profile to level 0.95")
})

test_that("a profile that cannot reach the cutoff stops and says so", {
  set.seed(4)
  d <- data.frame(g = factor(rep(1:5, each = 8)), x = rnorm(40))
  d$y <- 1 + d$x + rnorm(40)  # no group effect: the sd's profile is flat towards zero
  fit <- quietly(tessivorn(y ~ x + (1 | g), data = d))
  expect_warning(pr <- profile(fit, which = "log(sd g.(Intercept))", max_steps = 4),
                 "stopped early")
  msg <- attr(pr, "messages")
  expect_identical(msg$direction[1], "down")
  expect_match(msg$message[1], "did not reach the cutoff within max_steps = 4")
  expect_true(is.na(confint(pr)[1, 1]))
  expect_output(print(pr), "Stopped early")
})

test_that("bad profile input is refused", {
  fit <- many_poisson_fit()$fit
  cases <- list(
    list(quote(profile(fit, which = "nope")), "which: unknown parameter\\(s\\) nope; known: \\(Intercept\\), x"),
    list(quote(profile(fit, which = 4)), "which must be names or indices in 1..3"),
    list(quote(profile(fit, which = 1.5)), "which must be names or indices in 1..3"),
    list(quote(profile(fit, level = 1)), "level must be a single number between 0 and 1"),
    list(quote(profile(fit, max_steps = 0)), "max_steps must be a single whole number >= 1"),
    list(quote(confint(fit, method = "bayes")), "'arg' should be one of"),
    list(quote(confint(fit, level = -1)), "level must be a single number between 0 and 1"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  pr <- profile(fit, which = "x", level = 0.5)
  expect_error(confint(pr, level = 0.9), "the profile reaches level 0.5")
  expect_error(confint(pr, parm = "(Intercept)"), "parm: unknown parameter")
})

test_that("the profile of a model's only parameter is its log likelihood", {
  set.seed(3)
  d <- data.frame(a = factor(rep(1:6, each = 20)))
  d$y <- rpois(120, exp(rnorm(6, sd = 0.7)[d$a]))
  fit <- quietly(tessivorn(y ~ 0 + (1 | a), data = d, family = poisson))
  pr <- profile(fit)
  pack <- tessivorn::model_pack(fit)
  log_lik <- function(v) laplace_log_lik(pack, v, fit$gamma, control = fit$control$inner)[[1]]
  # the inner optimum depends on its start to about 1e-5 (the profile starts
  # every point from its neighbour's random effects)
  expect_equal(pr$deviance, 2 * (log_lik(fit$par) - vapply(pr$value, log_lik, 0)),
               tolerance = 1e-4)
  expect_true(all(is.finite(confint(pr))))
})
