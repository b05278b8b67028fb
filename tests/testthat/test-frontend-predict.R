# predict(), fitted() and residuals() of tessivorn fits.

# One fit per family and response form, on the data of frontend_data() with
# a factor covariate f (so that new data with fewer levels tests xlevels).
predict_cases <- function() {
  d <- frontend_data()
  d$f <- factor(rep(c("lo", "mid", "hi"), length.out = nrow(d)))
  d$p <- d$s / d$n
  d$w <- 1 + (seq_len(nrow(d)) %% 3)
  set.seed(11)
  d$k <- rnbinom(nrow(d), size = 4, mu = exp(1 + 0.3 * d$x))
  list(
    poisson = list(d = d, fit = quietly(tessivorn(y ~ x + f + offset(log(n)) + (1 | a), data = d,
                                          family = poisson)),
                   obs = d$y, sd = function(mu, fit) sqrt(mu)),
    binomial_cbind = list(d = d, fit = quietly(tessivorn(cbind(s, n - s) ~ x + f + (1 | a), data = d,
                                                 family = binomial)),
                          obs = d$s / d$n, sd = function(mu, fit) sqrt(mu * (1 - mu) / d$n)),
    binomial_weights = list(d = d, fit = quietly(tessivorn(p ~ x + (1 | a), data = d, weights = n,
                                                   family = binomial)),
                            obs = d$p, sd = function(mu, fit) sqrt(mu * (1 - mu) / d$n)),
    gaussian_weights = list(d = d, fit = quietly(tessivorn(z ~ x + f + (1 | a), data = d, weights = w)),
                            obs = d$z, sd = function(mu, fit) sigma(fit) / sqrt(d$w)),
    nbinom2 = list(d = d, fit = quietly(tessivorn(k ~ x + (1 | a), data = d, family = nbinom2)),
                   obs = d$k, sd = function(mu, fit) sqrt(mu + mu^2 / sigma(fit))))
}

test_that("predictions on the fit's own data equal fitted values, residuals their identities", {
  for (name in names(cases <- predict_cases())) {
    case <- cases[[name]]
    fit <- case$fit
    mu <- fitted(fit)
    expect_length(mu, nrow(case$d))
    expect_equal(predict(fit, newdata = case$d, type = "response"), mu, label = name)
    expect_equal(predict(fit, newdata = case$d), predict(fit), label = name)
    expect_equal(family(fit)$linkinv(predict(fit)), mu, label = name)
    # a few rows, whose factor f lacks levels: the stored xlevels build the design
    rows <- c(2, 5, 8)
    expect_equal(predict(fit, newdata = case$d[rows, ]), predict(fit)[rows], label = name)
    expect_equal(unname(residuals(fit)), case$obs - unname(mu), label = name)
    expect_equal(unname(residuals(fit, type = "pearson")),
                 (case$obs - unname(mu)) / case$sd(unname(mu), fit), label = name)
    # the fixed part alone: design times fixef plus the offset
    fixed <- drop(model.matrix(fit$parsed$fixed, case$d) %*% fixef(fit)) +
      (if (is.null(fit$offset)) 0 else fit$offset)
    expect_equal(unname(predict(fit, re.form = NA)), unname(fixed), label = name)
    expect_equal(predict(fit, re.form = ~0), predict(fit, re.form = NA), label = name)
    # the random part: ranef() of each row's level
    re <- ranef(fit)$a[["(Intercept)"]][as.integer(case$d$a)]
    expect_equal(unname(predict(fit)), unname(fixed) + re, label = name)
  }
})

test_that("new data: offsets, new levels, standard errors of the fixed part", {
  d <- frontend_data()
  fit <- quietly(tessivorn(y ~ x + offset(log(n)) + (1 | a), data = d, family = poisson))
  new <- data.frame(x = c(0, 1, 1), n = c(1, 1, 4), a = c("2", "2", "7"))
  expect_error(predict(fit, new), "(1 | a): newdata has levels not in the fit: \"7\"",
               fixed = TRUE)
  expect_message(p <- predict(fit, new, allow.new.levels = TRUE), "their random effect is 0")
  beta <- fixef(fit)
  u2 <- ranef(fit)$a["2", 1]
  expect_equal(unname(p), c(beta[[1]] + u2, sum(beta) + u2, sum(beta) + log(4)))
  r <- predict(fit, new, type = "response", re.form = NA, se.fit = TRUE)
  X <- cbind(1, new$x)
  se <- sqrt(rowSums((X %*% vcov(fit)) * X))
  expect_equal(unname(r$fit), exp(drop(X %*% beta) + log(new$n)))
  expect_equal(unname(r$se.fit), se * unname(r$fit))
  # rows with a missing value predict NA
  expect_true(is.na(predict(fit, data.frame(x = NA_real_, n = 1, a = "2"))))
  expect_error(predict(fit, data.frame(x = "1", n = 1, a = "2")),
               "variable 'x' was fitted with type \"numeric\" but type \"character\"")
  expect_true(is.na(predict(fit, data.frame(x = 1, n = 1, a = NA))))

  # the offset argument is evaluated on newdata too
  fo <- quietly(tessivorn(y ~ x + (1 | a), offset = log(n), data = d, family = poisson))
  expect_equal(predict(fo, d), predict(fo))
  expect_equal(unname(diff(predict(fo, new[2:3, ], re.form = NA))), log(4))
})

test_that("structured terms predict by node; unknown nodes are errors or 0", {
  set.seed(4)
  d <- data.frame(time = rep(1:12, 5))
  d$y <- rpois(nrow(d), exp(1 + sin(d$time / 2)))
  fit <- quietly(tessivorn(y ~ 1 + rw1(time), data = d, family = poisson))
  expect_equal(predict(fit, d), predict(fit))
  effects <- as.data.frame(ranef(fit))
  new <- data.frame(time = c(3, 12, 13))
  expect_error(predict(fit, new), "rw1(time): newdata has nodes not in the fit: \"13\"",
               fixed = TRUE)
  # without the column, `time` would be stats::time()
  expect_error(predict(fit, data.frame(x = 1)), "newdata has no variable time", fixed = TRUE)
  p <- suppressMessages(predict(fit, new, allow.new.levels = TRUE))
  expect_equal(unname(p), fixef(fit)[[1]] + c(effects$condval[c(3, 12)], 0))
})

test_that("the model frame as new data predicts the fit; bad arguments give clear errors", {
  d <- frontend_data()
  fit <- quietly(tessivorn(y ~ x + (1 | a), data = d, family = poisson))
  expect_equal(predict(fit, model.frame(fit)), predict(fit))
  expect_error(predict(fit, data.frame(a = "1")), "cannot evaluate the fixed effects on newdata")
  expect_error(predict(fit, data.frame(x = 1)), "cannot evaluate a on newdata")
  expect_error(predict(fit, type = "terms"), "'arg' should be one of")
  expect_error(predict(fit, re.form = ~ (1 | b)), "not among the random-effect terms")
  expect_error(predict(fit, re.form = "a"), "re.form must be NULL")
  expect_error(predict(fit, se.fit = NA), "se.fit must be TRUE or FALSE")
  expect_error(residuals(fit, type = "partial"), "'arg' should be one of")
})
