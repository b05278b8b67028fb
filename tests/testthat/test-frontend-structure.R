# The model structure: tessivorn(..., fit = FALSE), its parameter
# layout by block, and start values and maps by block name.

d_struct <- frontend_data()
d_struct$x2 <- rnorm(nrow(d_struct))

test_that("fit = FALSE gives the model structure whose fit is tessivorn()'s", {
  model <- tessivorn(z ~ x + (1 | a), data = d_struct, fit = FALSE)
  expect_s3_class(model, "tessivorn_structure")
  table <- tessivorn:::parameter_table(model, model$start)
  expect_identical(table$block, c("beta", "beta", "betadisp", "theta"))
  expect_identical(table$name, c("(Intercept)", "x", "log(sigma)", "log(sd a.(Intercept))"))
  expect_true(all(table$status == "estimated"))
  expect_output(print(model), "betadisp +log\\(sigma\\)")
  fit <- quiet_fit(z ~ x + (1 | a), data = d_struct)
  expect_equal(tessivorn:::fit_model_structure(model)$par, fit$par)
  zi <- tessivorn(y ~ x + (1 | a), ziformula = ~ x2, data = d_struct, family = poisson,
                  fit = FALSE)
  expect_identical(unique(tessivorn:::parameter_table(zi, zi$start)$block),
                   c("beta", "betazi", "theta"))
  expect_error(tessivorn(z ~ x + (1 | a), data = d_struct, fit = NA), "fit must be TRUE or FALSE")
})

test_that("start values by block are the search's start, on the reported scale", {
  start <- list(beta = c(0.5, 1.5), betadisp = log(1.2), theta = log(0.8))
  model <- tessivorn(z ~ x + (1 | a), data = d_struct, start = start, fit = FALSE)
  expect_equal(tessivorn:::parameter_table(model, model$start)$value, unlist(start, use.names = FALSE))
  fit <- quiet_fit(z ~ x + (1 | a), data = d_struct, start = start)
  auto <- quiet_fit(z ~ x + (1 | a), data = d_struct)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(auto)), tolerance = 1e-8)
  expect_equal(fixef(fit), fixef(auto), tolerance = 1e-5)
})

test_that("a map holds parameters at their start and shares equal levels", {
  # a standard deviation held fixed: reported as is, without a variance
  held <- quiet_fit(y ~ x + (1 | a), data = d_struct, family = poisson,
                    start = list(theta = log(0.3)), map = list(theta = factor(NA)))
  free <- quiet_fit(y ~ x + (1 | a), data = d_struct, family = poisson)
  expect_equal(held$sd[[1]], 0.3)
  expect_identical(attr(logLik(held), "df"), attr(logLik(free), "df") - 1L)
  expect_lte(as.numeric(logLik(held)), as.numeric(logLik(free)) + 1e-8)
  expect_true(is.na(held$vcov_full["log(sd a.(Intercept))", "log(sd a.(Intercept))"]))
  expect_false(anyNA(vcov(held)))
  # two coefficients shared: the model of their sum as one covariate
  shared <- quiet_fit(y ~ x + x2 + (1 | a), data = d_struct, family = poisson,
                      map = list(beta = factor(c(1, 2, 2))))
  summed <- quiet_fit(y ~ I(x + x2) + (1 | a), data = d_struct, family = poisson)
  expect_equal(as.numeric(logLik(shared)), as.numeric(logLik(summed)), tolerance = 1e-7)
  expect_equal(unname(fixef(shared)), unname(fixef(summed)[c(1, 2, 2)]), tolerance = 1e-5)
  expect_equal(unname(sqrt(diag(vcov(shared)))[2:3]), rep(sqrt(vcov(summed)[2, 2]), 2),
               tolerance = 1e-3)
  expect_identical(tessivorn:::parameter_table(shared, shared$par)$status,
                   c("estimated", "shared", "shared", "estimated"))
  # refits and profiles keep the map
  re <- quietly(refit(held, d_struct$y + 1L))
  expect_equal(re$sd[[1]], 0.3)
  pr <- suppressWarnings(profile(held, max_steps = 3))
  expect_false("log(sd a.(Intercept))" %in% pr$parameter)
})

test_that("start and map by block match glmmTMB's", {
  skip_if_not_installed("glmmTMB")
  args <- list(y ~ x + x2 + (1 | a), data = d_struct, family = poisson,
               start = list(beta = c(0.1, 0.4, 0), theta = log(0.3)),
               map = list(beta = factor(c(1, 2, NA)), theta = factor(NA)))
  fit <- do.call(quiet_fit, args)
  peer <- do.call(glmmTMB::glmmTMB, args)
  expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(peer))), 1e-6)
  expect_identical(attr(logLik(fit), "df"), attr(logLik(peer), "df"))
  expect_equal(fixef(fit), glmmTMB::fixef(peer)$cond, tolerance = 1e-4)
})

test_that("a map or start that does not fit the layout is a clear error", {
  fit_with <- function(...) tessivorn(y ~ x + (1 | a), data = d_struct, family = poisson,
                                      fit = FALSE, ...)
  cases <- list(
    list(list(start = list(betazi = 1)),
         "start: unknown parameter block betazi; this model has beta, theta"),
    list(list(start = list(beta = 1)),
         "start$beta must be 2 finite numbers ((Intercept), x), not 1"),
    list(list(start = c(beta = 1)), "start must be a named list by parameter block"),
    list(list(map = list(beta = factor(1))),
         "map$beta must have 2 entries (one per parameter: (Intercept), x), not 1"),
    list(list(map = list(sigma = factor(NA))),
         "map: unknown parameter block sigma; this model has beta, theta"))
  for (case in cases)
    expect_error(do.call(fit_with, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
})

test_that("dispersion formulas are checked against the family", {
  cases <- list(
    list(quote(tessivorn(z ~ x + (1 | a), dispformula = ~ x + (1 | b), data = d_struct)),
         "random effects in dispformula are not supported: the dispersion model has fixed effects only"),
    list(quote(tessivorn(y ~ x + (1 | a), dispformula = ~ x, data = d_struct, family = poisson)),
         "family poisson has no dispersion parameter: dispformula must be ~1"),
    list(quote(tessivorn(z ~ x + (1 | a), dispformula = ~0, data = d_struct)),
         "dispformula ~0 leaves no dispersion"),
    list(quote(tessivorn(z ~ x + (1 | a), dispformula = y ~ x, data = d_struct)),
         "dispformula must be one-sided"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  # ~1 is the single dispersion parameter
  expect_equal(quiet_fit(z ~ x + (1 | a), dispformula = ~1, data = d_struct)$par,
               quiet_fit(z ~ x + (1 | a), data = d_struct)$par)
})

test_that("models with nothing or only a dispersion to estimate are fitted", {
  set.seed(4)
  d <- data.frame(y = rpois(30, 2), z = rnorm(30, 0.3), o = log(seq(1, 3, length.out = 30)))
  cases <- list(
    list(formula = y ~ 0, family = poisson, ll = sum(dpois(d$y, 1, log = TRUE)), mu = 1),
    list(formula = y ~ 0 + offset(o), family = poisson,
         ll = sum(dpois(d$y, exp(d$o), log = TRUE)), mu = exp(d$o)),
    list(formula = z ~ 0, family = gaussian,
         ll = sum(dnorm(d$z, 0, sqrt(mean(d$z^2)), log = TRUE)), mu = 0))
  for (case in cases) {
    info <- deparse1(case$formula)
    fit <- expect_silent(tessivorn(case$formula, data = d, family = case$family))
    expect_equal(as.numeric(logLik(fit)), case$ll, tolerance = 1e-8, info = info)
    expect_equal(unname(fitted(fit)), rep_len(case$mu, nrow(d)), tolerance = 1e-8, info = info)
    expect_equal(dim(vcov(fit)), c(0L, 0L), info = info)
  }
})
