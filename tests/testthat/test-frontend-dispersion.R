# Fits with a dispersion model (dispformula = ~ v) and the families with a
# parameter of their own (Tweedie power, t degrees of freedom) through the
# methods: predict() of every type on the fit's rows and on newdata,
# summary(), vcov(), simulate() on newdata, residuals(), refit(), start and
# map of the psi block, profile() and bootstrap().

# One small grouped data set with a response per family; the dispersion
# changes with the factor v.
dispersion_data <- function(seed = 7, n = 160) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(1:8, each = n / 8)), x = rnorm(n),
                  v = factor(rep(c("lo", "hi"), n / 2), levels = c("lo", "hi")))
  u <- rnorm(8, sd = 0.4)[d$g]
  mu <- exp(0.5 + 0.4 * d$x + u)
  scale <- ifelse(d$v == "hi", 2, 1)
  d$gamma <- rgamma(n, shape = 1 / (0.5 * scale)^2, scale = mu * (0.5 * scale)^2)
  d$tweedie <- tessivorn:::rtweedie_draws(mu, 0.8 * scale, 1.4)
  d$t <- 1 + 0.4 * d$x + u + 0.5 * scale * rt(n, df = 4)
  d$beta <- rbeta(n, plogis(0.4 * d$x + u) * 20 / scale, plogis(-0.4 * d$x - u) * 20 / scale)
  d$nbinom1 <- rnbinom(n, size = mu / scale, mu = mu)
  d
}

dispersion_cases <- list(
  list(family = stats::Gamma(link = "log"), y = "gamma", support = function(y) y > 0),
  list(family = tweedie(), y = "tweedie", support = function(y) y >= 0, psi = "logit(power - 1)"),
  list(family = student_t(), y = "t", support = is.finite, psi = "log(df)"),
  list(family = beta_family(), y = "beta", support = function(y) y > 0 & y < 1),
  list(family = nbinom1(), y = "nbinom1", support = function(y) y >= 0 & y == round(y)))

fit_dispersion_case <- function(case, d, ...) {
  quietly(tessivorn(stats::as.formula(paste(case$y, "~ x + (1 | g)")), data = d,
                    family = case$family, dispformula = ~ v, ...))
}

test_that("dispersion models work with predict, summary, vcov, simulate, residuals and refit", {
  d <- dispersion_data()
  new <- d[c(3, 4, 90), ]
  for (case in dispersion_cases) {
    info <- case$y
    fit <- fit_dispersion_case(case, d)
    b_disp <- fixef(fit)$disp
    # the dispersion doubles (or halves, for a precision) in the second level
    expect_equal(names(b_disp), c("(Intercept)", "vhi"), info = info)
    expect_gt(abs(b_disp[["vhi"]]), 0.3, label = info)
    disp <- predict(fit, type = "disp")
    expect_equal(unname(disp), unname(exp(b_disp[[1L]] + b_disp[[2L]] * (d$v == "hi"))),
                 tolerance = 1e-12, info = info)
    # newdata rows give the fit's rows' values for every type
    for (type in c("link", "response", "disp")) {
      p <- predict(fit, newdata = new, type = type, se.fit = TRUE)
      expect_equal(unname(p$fit), unname(predict(fit, type = type)[c(3, 4, 90)]),
                   tolerance = 1e-10, info = paste(info, type))
      expect_true(all(p$se.fit > 0), info = paste(info, type))
    }
    # the disp block of vcov() is that of vcov(full = TRUE) and of summary()
    se <- sqrt(diag(vcov(fit)))
    expect_equal(names(se), c("(Intercept)", "x", "d~(Intercept)", "d~vhi"), info = info)
    expect_equal(se, sqrt(diag(vcov(fit, full = TRUE)))[names(se)], info = info)
    expect_equal(unname(summary(fit)$disp_coefficients[, "Std. Error"]), unname(se[3:4]),
                 info = info)
    # a response of the fit's support on new rows, with their dispersion
    sims <- simulate(fit, nsim = 2, seed = 1, newdata = new)
    expect_equal(dim(sims), c(3L, 2L), info = info)
    expect_true(all(case$support(unlist(sims))), info = info)
    expect_true(all(case$support(simulate(fit, seed = 2)[[1L]])), info = info)
    expect_true(all(is.finite(residuals(fit, type = "pearson"))), info = info)
    # refitting the same response gives the same fit
    again <- quietly(refit(fit, d[[case$y]]))
    expect_equal(as.numeric(logLik(again)), as.numeric(logLik(fit)), tolerance = 1e-8,
                 info = info)
    expect_equal(fixef(again), fixef(fit), tolerance = 1e-5, info = info)
    expect_equal(family_params(again), family_params(fit), tolerance = 1e-5, info = info)
  }
})

test_that("the dispersion of each row without a dispersion model is sigma()", {
  d <- dispersion_data()
  fit <- quietly(tessivorn(nbinom1 ~ x + (1 | g), data = d, family = nbinom2()))
  p <- predict(fit, newdata = d[1:3, ], type = "disp", se.fit = TRUE)
  expect_equal(unname(p$fit), rep(sigma(fit), 3))
  # the delta method on log(phi)
  expect_equal(unname(p$se.fit),
               rep(sigma(fit) * sqrt(vcov(fit, full = TRUE)["log(phi)", "log(phi)"]), 3))
  expect_equal(colnames(vcov(fit)), c("(Intercept)", "x"))
  expect_error(predict(quietly(tessivorn(nbinom1 ~ x + (1 | g), data = d, family = poisson)),
                       type = "disp"), "not available for poisson fits")
})

test_that("the psi block is estimated, started and held like any other", {
  d <- dispersion_data()
  for (case in Filter(function(case) !is.null(case$psi), dispersion_cases)) {
    info <- case$y
    fit <- fit_dispersion_case(case, d)
    table <- tessivorn:::parameter_table(fit, fit$par)
    psi_row <- table[table$block == "psi", ]
    expect_equal(psi_row$name, case$psi, info = info)
    expect_equal(psi_row$status, "estimated", info = info)
    # the natural parameter is family_params(), its estimate near the truth
    truth <- c(tweedie = 1.4, t = 4)[[case$y]]
    expect_equal(unname(family_params(fit)), truth, tolerance = 0.35, info = info)
    # held at a value: left out of the search and the df, NA variance
    held_at <- psi_row$value + 0.3
    held <- fit_dispersion_case(case, d, start = list(psi = held_at),
                                map = list(psi = factor(NA)))
    expect_equal(unname(held$par[fit$model_data$n_beta + 1L]), held_at, info = info)
    expect_equal(held$df, fit$df - 1L, info = info)
    expect_true(is.na(vcov(held, full = TRUE)[case$psi, case$psi]), info = info)
    expect_lt(as.numeric(logLik(held)), as.numeric(logLik(fit)))
    # a start elsewhere reaches the same optimum
    moved <- fit_dispersion_case(case, d, start = list(psi = held_at))
    expect_equal(as.numeric(logLik(moved)), as.numeric(logLik(fit)), tolerance = 1e-8,
                 info = info)
  }
  expect_error(tessivorn(t ~ x + (1 | g), data = d, family = student_t(),
                         start = list(psi = c(1, 2))),
               "start$psi must be 1 finite number (log(df))", fixed = TRUE)
})

test_that("profile and bootstrap run through the psi block", {
  d <- dispersion_data()
  case <- dispersion_cases[[3L]]
  fit <- fit_dispersion_case(case, d)
  pr <- profile(fit, which = "log(df)", max_steps = 8)
  ci <- confint(pr)
  est <- tessivorn:::parameter_table(fit, fit$par)
  est <- est$value[est$name == "log(df)"]
  expect_true(ci[1L, 1L] < est && est < ci[1L, 2L])
  boot <- bootstrap(fit, nsim = 2, seed = 3, FUN = function(f) family_params(f))
  reps <- as.data.frame(boot)
  expect_equal(reps$replicate, 1:2)
  expect_true(all(reps[["Student-t df"]] > 1))
})
