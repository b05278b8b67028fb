# Methods of tessivorn fits, saved fits, verbose output, warnings and priors.

# counts with random intercepts of a and independent intercepts and slopes of b
fit_poisson <- function(...) {
  d <- frontend_data()
  set.seed(5)
  v <- rnorm(4, sd = 0.4)[d$b] + rnorm(4, sd = 0.3)[d$b] * d$x
  d$y <- rpois(nrow(d), d$n * exp(0.2 + 0.4 * d$x + rnorm(6, sd = 0.5)[d$a] + v))
  tessivorn(y ~ x + offset(log(n)) + (1 | a) + (x || b), data = d, family = poisson, ...)
}

test_that("methods report the estimates consistently", {
  fit <- fit_poisson()
  expect_s3_class(fit, "tessivorn")
  ll <- logLik(fit)
  expect_identical(attr(ll, "df"), 2L + 3L)
  expect_equal(AIC(fit), -2 * fit$log_lik + 2 * 5)
  expect_equal(BIC(fit), -2 * fit$log_lik + log(120) * 5)
  expect_identical(sigma(fit), 1)
  expect_identical(family(fit)$family, "poisson")
  expect_identical(formula(fit), fit$formula)
  expect_identical(nrow(model.frame(fit)), 120L)
  expect_named(fit$theta, c("log(sd a.(Intercept))", "log(sd b.(Intercept))", "log(sd b.x)"))
  V <- vcov(fit, full = TRUE)
  expect_identical(dim(V), c(5L, 5L))
  expect_equal(vcov(fit), V[1:2, 1:2])

  vc <- VarCorr(fit)
  expect_equal(vc$grp, c("a", "b", "b"))
  expect_equal(vc$var, c("(Intercept)", "(Intercept)", "x"))
  expect_equal(vc$sd, unname(exp(fit$theta)))

  re <- ranef(fit)
  expect_named(re, c("a", "b"))
  expect_named(re$b, c("(Intercept)", "x"))
  long <- as.data.frame(re)
  expect_identical(nrow(long), 6L + 8L)
  expect_true(all(long$condsd > 0))
  cf <- coef(fit)
  expect_equal(cf$b$x, fixef(fit)[["x"]] + re$b$x)
  expect_equal(cf$a[["(Intercept)"]], fixef(fit)[["(Intercept)"]] + re$a[["(Intercept)"]])

  ci <- confint(fit)
  se <- sqrt(diag(V))
  expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * qnorm(0.975) * se))
  nat <- confint(fit, parm = 3:5, sd_scale = "natural")
  expect_equal(unname(nat), unname(exp(ci[3:5, ])))
  expect_identical(rownames(nat)[1], "sd a.(Intercept)")
  expect_error(confint(fit, parm = "nope"), "unknown parameter")

  s <- summary(fit)
  expect_equal(s$coefficients[, "Std. Error"], sqrt(diag(vcov(fit))))
  out <- capture.output(print(s))
  expect_true(any(grepl("Fixed effects", out)))
  expect_true(any(grepl("Number of obs: 120, groups: a, 6; b, 4", out, fixed = TRUE)))
  expect_true(any(grepl("log likelihood", capture.output(print(fit)))))
})

test_that("a fit saved and read in a new session rebuilds its pack", {
  skip_if_not_installed("callr")
  fit <- fit_poisson()
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(fit, file)
  res <- callr::r(function(file) {
    library(tessivorn)
    fit <- readRDS(file)
    pack <- model_pack(fit)
    again <- identical(model_pack(fit), pack)
    r <- inner_opt(pack, fit$par, fit$gamma)
    list(log_lik = r$log_lik, again = again, summary = summary(fit)$coefficients)
  }, args = list(file), libpath = .libPaths())
  # a Poisson model has no log-likelihood constant outside its pack
  expect_equal(res$log_lik, fit$log_lik, tolerance = 1e-8)
  expect_true(res$again)
  expect_equal(res$summary, summary(fit)$coefficients)
})

test_that("verbose prints one line per outer iteration; unfinished fits warn", {
  d <- frontend_data()
  out <- capture.output(fit <- tessivorn(y ~ x + (1 | a), data = d, family = poisson,
                                         control = tessivorn_control(verbose = TRUE)))
  expect_gt(length(out), 2L)
  expect_true(all(grepl("^outer +[0-9]+  log lik -?[0-9.]+  max\\|grad\\| [-0-9.e]+  [0-9.]+ s$", out)))
  expect_warning(tessivorn(y ~ x + (1 | a), data = d, family = poisson,
                           control = tessivorn_control(outer = list(iter.max = 1),
                                                       newton_steps = 0)),
                 "outer optimisation may not have converged")
  # An inner optimisation that cannot converge makes the point infeasible;
  # at the start values that is an error naming the optimiser's status.
  expect_error(tessivorn(y ~ x + (1 | a), data = d, family = poisson,
                         control = tessivorn_control(inner = list(maxit = 1))),
               "cannot be evaluated at the starting values: Exceeded max iterations",
               fixed = TRUE)
})

test_that("exponential priors shrink standard deviations; logLik stays the likelihood", {
  d <- frontend_data()
  ml <- tessivorn(y ~ x + (1 | a), data = d, family = poisson)
  map <- tessivorn(y ~ x + (1 | a), data = d, family = poisson,
                   priors = list(sd(a) ~ exp_prior(20)))
  expect_lt(map$sd[[1]], ml$sd[[1]])
  expect_lt(map$log_lik, ml$log_lik)
  theta <- log(map$sd[[1]])
  expect_equal(map$log_posterior - map$log_lik, log(20) - 20 * exp(theta) + theta)
  # the same prior by the standard deviation's name
  named <- tessivorn(y ~ x + (1 | a), data = d, family = poisson,
                     priors = list(sd("a.(Intercept)") ~ exp_prior(20)))
  expect_equal(named$log_lik, map$log_lik, tolerance = 1e-8)
})

test_that("fits solve the inner problem to a tight gradient unless told otherwise", {
  ctl <- tessivorn_control()$inner
  expect_identical(ctl[c("grad.tol", "maxit")], list(grad.tol = 1e-6, maxit = 500L))
  given <- tessivorn_control(inner = list(grad.tol = 1e-5, cg.tol = 1e-6))$inner
  expect_identical(given[c("grad.tol", "maxit", "cg.tol")],
                   list(grad.tol = 1e-5, maxit = 500L, cg.tol = 1e-6))
  # the low-level inner_opt() keeps the optimiser's own defaults
  expect_identical(tessivorn:::check_control(list(), NULL)$grad.tol, 1e-3)
})
