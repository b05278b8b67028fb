# ar1() terms: the exact Gaussian marginal likelihood of AR(1) series with
# gaps, derivatives of the Laplace log likelihood, glmmTMB's ar1(), methods
# and bad input.

ar1_fixture <- local({
  set.seed(21)
  n <- 30
  list(n = n, x = round(rnorm(n), 2), y = round(cos(1:n) + sin((1:n) / 3), 3),
       counts = rpois(n, 2))
})

# Covariance sd^2 rho^|t_i - t_j| within a series, from the definition.
ar1_covariance <- function(pos, series, log_sd, t) {
  rho <- t / sqrt(1 + t^2)
  exp(2 * log_sd) * rho^abs(outer(pos, pos, "-")) * outer(series, series, "==")
}

ar1_cases <- list(
  "one regular series" = list(time = rep(1:10, 3), group = NULL, t = 0.8),
  "two series, gaps and repeated times" = list(
    time = c(1, 2, 4, 5, 9, 10, 11, 15, 2, 3, 3, 6, 7, 8, 12)[rep(1:15, 2)],
    group = rep(c("a", "b"), each = 15), t = -0.6),
  "factor levels as steps, one level unused" = list(
    time = factor(rep(c("w1", "w2", "w4", "w5", "w6"), 6), levels = paste0("w", 1:6)),
    group = rep(1:3, 10), t = 1.7),
  "correlation near 1 with gaps" = list(time = rep(c(1, 3, 4, 8, 9, 10), 5),
                                         group = rep(1:5, each = 6), t = 25))

test_that("ar1 series give the exact Gaussian marginal log likelihood and exact derivatives", {
  fx <- ar1_fixture
  X <- cbind(1, fx$x)
  for (name in names(ar1_cases)) {
    case <- ar1_cases[[name]]
    term <- tessivorn:::re_term_ar1(case$time, case$group, label = "ar1(time)")
    pos <- if (is.factor(case$time)) as.integer(case$time) else case$time
    series <- if (is.null(case$group)) rep(1, fx$n) else as.integer(factor(case$group))
    prec <- term$structure$precision
    pack <- latent_pack(term$Z, prec, 2, fx$y, X, "gaussian")
    par <- c(0.1, 0.4, log(0.5), log(1.3), case$t)
    G <- ar1_covariance(pos, series, par[4], par[5])
    expect_equal(latent_fit(pack, par)$log_lik,
                 gaussian_marginal(fx$y, X, par[1:2], exp(par[3]), Matrix::Diagonal(fx$n), G),
                 tolerance = 1e-9, info = name)
    expect_laplace_gradient(pack, par, name)
    poisson <- latent_pack(term$Z, prec, 2, fx$counts, X, "poisson")
    expect_laplace_gradient(poisson, c(0.3, -0.2, log(0.7), case$t), paste(name, "poisson"))
    expect_trace_matches_sweeps(term$Z, prec, 2, fx$counts, X, "poisson",
                                c(0.3, -0.2, log(0.7), case$t), paste(name, "trace"))
    # the precision is tridiagonal in the effects' order
    Q <- tessivorn:::structured_precision_at(prec, log(1.3), case$t)
    Qt <- methods::as(Q, "TsparseMatrix")
    expect_lte(max(abs(Qt@i - Qt@j)), 1L)
  }
})

test_that("ar1(time | g) agrees with glmmTMB's ar1(time + 0 | g) on Poisson series", {
  skip_if_not_installed("glmmTMB")
  set.seed(5)
  d <- expand.grid(time = 1:15, g = factor(1:6))
  u <- unlist(lapply(1:6, function(k) as.vector(stats::arima.sim(list(ar = 0.7), 15, sd = 0.35))))
  d$x <- rnorm(nrow(d))
  d$y <- rpois(nrow(d), exp(0.5 + 0.3 * d$x + u))
  d$ft <- factor(d$time)
  fit <- quiet_fit(y ~ x + ar1(time | g), data = d, family = poisson)
  peer <- glmmTMB::glmmTMB(y ~ x + ar1(ft + 0 | g), data = d, family = poisson)
  expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(peer))), 1e-6)
  expect_equal(unname(fit$beta), unname(glmmTMB::fixef(peer)$cond), tolerance = 1e-4)
  expect_equal(unname(fit$theta), unname(peer$fit$par[names(peer$fit$par) == "theta"]),
               tolerance = 1e-4)
  expect_equal(as.matrix(ranef(fit)$g), unname(as.matrix(glmmTMB::ranef(peer)$cond$g)),
               tolerance = 1e-4, ignore_attr = TRUE)
})

test_that("methods of a fit with an ar1 term", {
  set.seed(8)
  d <- data.frame(g = factor(rep(1:4, each = 12)), time = rep(c(1:6, 8:13), 4))
  d$x <- rnorm(nrow(d))
  d$y <- rpois(nrow(d), exp(0.3 + 0.4 * d$x + rep(cumsum(rnorm(12, sd = 0.3)), 4)))
  fit <- quiet_fit(y ~ x + ar1(time | g), data = d, family = poisson)
  rho <- attr(VarCorr(fit), "correlation")[["ar1(time | g)"]]
  expect_equal(unname(rho), fit$hyper[[1]] / sqrt(1 + fit$hyper[[1]]^2))
  expect_output(print(VarCorr(fit)), "\\(ar1\\)")
  expect_identical(dim(ranef(fit)$g), c(4L, 12L))
  expect_equal(unname(predict(fit, d[c(3, 30), ])), unname(predict(fit)[c(3, 30)]))
  expect_error(predict(fit, data.frame(x = 0, time = 7, g = "1")), "not in the fit")
  expect_message(p <- predict(fit, data.frame(x = 0, time = 7, g = "1"), allow.new.levels = TRUE),
                 "random effect is 0")
  expect_equal(unname(p), unname(fit$beta[1]))
  sims <- simulate(fit, nsim = 3, seed = 2)
  expect_identical(dim(sims), c(nrow(d), 3L))
  # an exponential prior on the series' standard deviation, by grouping variable
  map <- quiet_fit(y ~ x + ar1(time | g), data = d, family = poisson,
                   priors = list(sd(g) ~ exp_prior(3)))
  expect_identical(vapply(map$priors, `[[`, 0L, "theta"), 1L)
  expect_equal(map$log_posterior - map$log_lik, log(3) - 3 * map$sd[[1]] + log(map$sd[[1]]))
  one <- quiet_fit(y ~ x + ar1(time), data = d[d$g == "1", ], family = poisson)
  expect_identical(names(ranef(one)), "time")
})

test_that("ar1 terms refuse times they cannot model", {
  d <- data.frame(y = rpois(12, 2), g = factor(rep(1:6, 2)), tt = rep(1:6, 2),
                  half = seq(0.5, 6, by = 0.5), one = rep(1:6, each = 2))
  cases <- list(
    list(quote(y ~ ar1(half)), "time must be whole numbers"),
    list(quote(y ~ ar1(one | one)), "single time point: the correlation rho is not identifiable"),
    list(quote(y ~ rw1(tt | g)), "rw1\\(tt \\| g\\), level 1 of g: time needs at least 2 distinct"),
    list(quote(y ~ ar1(as.character(tt))), "time must be whole numbers, dates or a factor"))
  for (case in cases)
    expect_error(tessivorn(eval(case[[1]]), data = d, family = poisson), case[[2]],
                 info = deparse1(case[[1]]))
})
