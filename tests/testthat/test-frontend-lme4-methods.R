# lme4's and stats' methods on tessivorn fits: the answers lme4 and glmmTMB
# give on the same models, and re.form / newdata / use.u in predict() and
# simulate().

test_that("deviance, residual df, drop1 and residual types match glmmTMB and glmer", {
  pair <- ecosystem_pair("cbpp")
  fit <- pair$fit
  peer <- pair$peer
  expect_equal(df.residual(fit), df.residual(peer))
  expect_equal(deviance(fit), -2 * as.numeric(logLik(peer)), tolerance = 1e-6)
  ours <- drop1(fit, test = "Chisq")
  theirs <- drop1(peer, test = "Chisq")
  expect_equal(as_numbers(ours), as_numbers(theirs), tolerance = 1e-4)
  mer <- lme4::glmer(pair$fit$formula, data = pair$data, family = binomial)
  for (type in c("deviance", "working", "pearson", "response"))
    expect_equal(unname(residuals(fit, type = type)), unname(residuals(mer, type = type)),
                 tolerance = 1e-3, label = type)
  expect_identical(attr(terms(fit), "term.labels"), attr(terms(peer), "term.labels"))
  expect_equal(unname(model.matrix(fit)), unname(model.matrix(peer)))
})

test_that("VarCorr is indexed by grouping variable with lme4's covariance matrices", {
  pair <- ecosystem_pair("sleepstudy")
  mer <- lme4::lmer(Reaction ~ Days + (Days | Subject), data = pair$data, REML = FALSE)
  ours <- VarCorr(pair$fit)
  theirs <- lme4::VarCorr(mer)
  expect_equal(unclass(ours$Subject), unclass(theirs$Subject), tolerance = 1e-3,
               ignore_attr = TRUE)
  expect_equal(attr(ours$Subject, "stddev"), attr(theirs$Subject, "stddev"), tolerance = 1e-3)
  expect_equal(attr(ours, "sc"), attr(theirs, "sc"), tolerance = 1e-4)
  # the table stays readable as before
  expect_identical(as.data.frame(ours)$grp, c("Subject", "Subject", "Residual"))
  expect_equal(ours$sd, as.data.frame(ours)$sd)
  # a term per grouping variable, repeated names made unique as lme4 does
  d <- frontend_data()
  two <- quiet_fit(y ~ x + offset(log(n)) + (1 | a) + (0 + x | a), data = d, family = poisson)
  expect_named(VarCorr(two), c("a", "a.1"))
})

test_that("getME gives the designs and modes that make up the linear predictor", {
  skip_if_not_installed("lme4")
  d <- frontend_data()
  fit <- quiet_fit(y ~ x + offset(log(n)) + (1 | a) + (1 | b), data = d, family = poisson)
  X <- lme4::getME(fit, "X")
  Z <- lme4::getME(fit, "Z")
  b <- lme4::getME(fit, "b")
  expect_equal(as.vector(X %*% lme4::getME(fit, "beta") + Z %*% b) + log(d$n),
               unname(predict(fit)))
  expect_identical(dim(Z), c(nrow(d), 10L))
  expect_identical(names(lme4::getME(fit, "flist")), c("a", "b"))
  expect_equal(unname(lme4::getME(fit, "theta")), unname(fit$sd))
  expect_error(lme4::getME(fit, "devcomp"), "knows X, Z")
})

test_that("predict with a re.form that keeps some random-effect terms", {
  d <- frontend_data()
  fit <- quiet_fit(y ~ x + offset(log(n)) + (1 | a) + (1 | b), data = d, family = poisson)
  Z <- model.matrix(fit, type = "random")
  part_a <- as.vector(Z[, 1:6] %*% fit$gamma[1:6])
  fixed <- predict(fit, re.form = NA)
  expect_equal(predict(fit, re.form = ~ (1 | a)), fixed + part_a)
  expect_equal(predict(fit, d[1:7, ], re.form = ~ (1 | a)), (fixed + part_a)[1:7],
               ignore_attr = TRUE)
  expect_equal(predict(fit, re.form = ~ (1 | a) + (1 | b)), predict(fit))
  expect_error(predict(fit, re.form = ~ (1 | z)), "\\(1 \\| z\\) is not among the random-effect terms")
  expect_error(predict(fit, re.form = ~ x + (1 | a)), "not random-effect terms: x")
  expect_error(predict(fit, re.form = "a"), "re.form must be NULL")
})

test_that("simulate on newdata, with use.u and with a partial re.form", {
  d <- frontend_data()
  fit <- quiet_fit(z ~ x + (1 | a) + (1 | b), data = d)
  nd <- d[c(1, 50, 100), ]
  sims <- simulate(fit, nsim = 4000, seed = 1, newdata = nd, use.u = TRUE)
  expect_identical(dim(sims), c(3L, 4000L))
  # within about four standard errors of the simulation
  expect_lt(max(abs(rowMeans(sims) - predict(fit, nd))), 0.07)
  expect_lt(max(abs(apply(sims, 1, stats::sd) / sigma(fit) - 1)), 0.05)
  # new random effects of b on the rows: the variance grows by sd_b^2
  held_a <- simulate(fit, nsim = 4000, seed = 2, newdata = nd, re.form = ~ (1 | a))
  expect_lt(max(abs(rowMeans(held_a) - predict(fit, nd, re.form = ~ (1 | a)))), 0.1)
  expected_var <- sigma(fit)^2 + fit$sd[["b.(Intercept)"]]^2
  expect_lt(max(abs(apply(held_a, 1, stats::var) / expected_var - 1)), 0.1)
  # levels the fit does not have are drawn for terms that are drawn
  new_level <- transform(nd, b = factor("new"))
  expect_length(simulate(fit, seed = 3, newdata = new_level, re.form = ~ (1 | a))[[1]], 3L)
  expect_error(simulate(fit, newdata = new_level, use.u = TRUE), "levels not in the fit")
  expect_error(simulate(fit, use.u = TRUE, re.form = NA), "either use.u or re.form")
  # binomial trials of new rows come from their response
  bin <- quiet_fit(cbind(s, n - s) ~ x + (1 | a), data = d, family = binomial)
  s <- simulate(bin, seed = 4, newdata = d[1:5, ], use.u = TRUE)[[1]]
  expect_equal(rowSums(s), d$n[1:5])
})

test_that("refit() works on both packages' fits whichever generic is called", {
  skip_if_not_installed("lme4")
  d <- frontend_data()
  fit <- quiet_fit(y ~ x + offset(log(n)) + (1 | a), data = d, family = poisson)
  y2 <- simulate(fit, seed = 5)[[1]]
  via_lme4 <- lme4::refit(fit, y2)
  expect_s3_class(via_lme4, "tessivorn")
  expect_equal(fixef(via_lme4), fixef(tessivorn::refit(fit, y2)))
  mer <- lme4::glmer(y ~ x + offset(log(n)) + (1 | a), data = d, family = poisson)
  expect_equal(lme4::fixef(tessivorn::refit(mer, y2)), lme4::fixef(lme4::refit(mer, y2)))
  # other packages' methods live on lme4's generic (glmmTMB's, for one)
  if (requireNamespace("glmmTMB", quietly = TRUE)) {
    tmb <- glmmTMB::glmmTMB(y ~ x + offset(log(n)) + (1 | a), data = d, family = poisson)
    expect_equal(glmmTMB::fixef(tessivorn::refit(tmb, y2)), glmmTMB::fixef(lme4::refit(tmb, y2)))
  }
  expect_error(tessivorn::refit(stats::lm(y ~ x, data = d), y2),
               'refit\\(\\) of a fit of class "lm" is not available')
})

test_that("confint(method = \"boot\") gives percentile intervals of a parametric bootstrap", {
  d <- frontend_data()
  fit <- quiet_fit(y ~ x + offset(log(n)) + (1 | a), data = d, family = poisson)
  ci <- suppressWarnings(confint(fit, method = "boot", nsim = 20, seed = 1))
  expect_identical(rownames(ci), rownames(confint(fit)))
  expect_true(all(ci[, 1] < ci[, 2]))
  expect_true(all(ci[1:2, 1] < fixef(fit) & fixef(fit) < ci[1:2, 2]))
  expect_identical(ci, suppressWarnings(confint(fit, method = "boot", nsim = 20, seed = 1)))
})

test_that("plot() draws Pearson residuals against fitted values", {
  d <- frontend_data()
  fit <- quiet_fit(y ~ x + offset(log(n)) + (1 | a), data = d, family = poisson)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit, main = "residuals"))
})
