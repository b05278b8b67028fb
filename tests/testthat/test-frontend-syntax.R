# glmmTMB's covariance-term syntax (us(), diag(), cs(), ar1(factor(t) + 0 | g)),
# models without random effects, and terms that cannot be fitted.

# log likelihood 1e-6, fixed effects 1e-4, their standard errors 1e-3
expect_like_glmmTMB <- function(fit, peer) {
  expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(peer))), 1e-6)
  expect_equal(fixef(fit), glmmTMB::fixef(peer)$cond, tolerance = 1e-4)
  expect_equal(sqrt(diag(vcov(fit)))[names(fit$beta)], sqrt(diag(vcov(peer)$cond)),
               tolerance = 1e-3)
  expect_identical(attr(logLik(fit), "df"), attr(logLik(peer), "df"))
}

peer_sds <- function(peer) {
  unname(unlist(lapply(glmmTMB::VarCorr(peer)$cond, function(v) attr(v, "stddev"))))
}

# sleepstudy with the days in three parts (0-3, 4-7, 8-9) as a factor
sleep_parts <- function() {
  data(sleepstudy, package = "lme4", envir = environment())
  transform(sleepstudy, part = factor(Days %/% 4))
}

# Counts in 40 groups observed at 6 of 8 time steps, with an AR(1) effect
# per group (rho 0.6).
ar1_counts <- function(seed = 11) {
  set.seed(seed)
  d <- expand.grid(t = 1:8, g = factor(1:40))
  d <- d[sort(sample(nrow(d), 6 * 40)), ]
  u <- as.vector(replicate(40, stats::arima.sim(list(ar = 0.6), 8, sd = 0.5 * sqrt(1 - 0.36))))
  d$x <- rnorm(nrow(d))
  d$y <- rpois(nrow(d), exp(1 + 0.3 * d$x + u[(as.integer(d$g) - 1L) * 8L + d$t]))
  d
}

test_that("us() and diag() are the bar terms they stand for, and match glmmTMB", {
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4")
  cases <- list(
    list(us = Reaction ~ Days + us(1 + Days | Subject),
         bar = Reaction ~ Days + (1 + Days | Subject)),
    list(us = Reaction ~ Days + diag(1 + Days | Subject),
         bar = Reaction ~ Days + (1 + Days || Subject)))
  for (case in cases) {
    fit <- tessivorn(case$us, data = sleepstudy)
    same <- tessivorn(case$bar, data = sleepstudy)
    expect_equal(fit$log_lik, same$log_lik, tolerance = 1e-10)
    expect_equal(fit$sd, same$sd, tolerance = 1e-6)
    expect_identical(names(fit$re_terms), deparse1(case$us[[3L]][[3L]]))
    if (requireNamespace("glmmTMB", quietly = TRUE)) {
      peer <- glmmTMB::glmmTMB(case$us, data = sleepstudy)
      expect_like_glmmTMB(fit, peer)
      expect_equal(unname(fit$sd), peer_sds(peer), tolerance = 1e-4)
    }
  }
  # beside another term, where "us" used to be evaluated as a function
  fit <- tessivorn(Reaction ~ Days + us(0 + Days | Subject) + (1 | Subject), data = sleepstudy)
  expect_equal(fit$log_lik, tessivorn(Reaction ~ Days + (Days || Subject),
                                      data = sleepstudy)$log_lik, tolerance = 1e-8)
})

test_that("diag() gives a factor on the left one sd per column, as glmmTMB's", {
  skip_if_not_installed("glmmTMB")
  d <- sleep_parts()
  form <- Reaction ~ Days + diag(1 + part | Subject)
  fit <- tessivorn(form, data = d)
  expect_named(fit$sd, paste0("Subject.", c("(Intercept)", "part1", "part2")))
  peer <- glmmTMB::glmmTMB(form, data = d)
  expect_like_glmmTMB(fit, peer)
  expect_equal(unname(fit$sd), peer_sds(peer), tolerance = 1e-4)
})

test_that("cs() has one sd per column and one correlation, as glmmTMB's", {
  skip_if_not_installed("lme4")
  d <- sleep_parts()
  form <- Reaction ~ Days + cs(0 + part | Subject)
  fit <- tessivorn(form, data = d)
  expect_named(fit$hyper, "Subject.cspar")
  cor <- attr(VarCorr(fit), "correlation")[["cs(0 + part | Subject)"]]
  expect_equal(dim(cor), c(3L, 3L))
  expect_true(all(cor[lower.tri(cor)] == cor[2L, 1L]))
  expect_output(print(VarCorr(fit)), "\\(cs\\)")
  # the prior simulate() draws from: covariance S R S per level
  S <- diag(fit$sd) %*% cor %*% diag(fit$sd)
  Q <- tessivorn:::structured_precision_at(fit$re_terms[[1L]]$structure$precision,
                                           log(fit$sd), fit$hyper)
  expect_equal(as.matrix(Q), kronecker(solve(S), diag(18)), tolerance = 1e-10,
               ignore_attr = TRUE)
  # with two columns, compound symmetry is the unstructured covariance
  two <- transform(d, part = factor(Days %/% 5))
  expect_equal(tessivorn(form, data = two)$log_lik,
               tessivorn(Reaction ~ Days + us(0 + part | Subject), data = two)$log_lik,
               tolerance = 1e-6)
  skip_if_not_installed("glmmTMB")
  peer <- glmmTMB::glmmTMB(form, data = d)
  expect_like_glmmTMB(fit, peer)
  expect_equal(unname(fit$sd), peer_sds(peer), tolerance = 1e-4)
  peer_cor <- attr(glmmTMB::VarCorr(peer)$cond$Subject, "correlation")
  expect_equal(cor[2L, 1L], peer_cor[2L, 1L], tolerance = 1e-4)
  expect_equal(sigma(fit), sigma(peer), tolerance = 1e-4)
})

test_that("ar1(factor(t) + 0 | g) is glmmTMB's ar1 and the ar1(t | g) series", {
  d <- ar1_counts()
  form <- y ~ x + ar1(factor(t) + 0 | g)
  fit <- tessivorn(form, data = d, family = poisson)
  native <- tessivorn(y ~ x + ar1(factor(t) | g), data = d, family = poisson)
  expect_equal(fit$log_lik, native$log_lik, tolerance = 1e-10)
  expect_identical(names(fit$re_terms), "ar1(factor(t) + 0 | g)")
  expect_equal(predict(fit, newdata = d[1:5, ]), predict(fit)[1:5], tolerance = 1e-8)
  skip_if_not_installed("glmmTMB")
  peer <- glmmTMB::glmmTMB(form, data = d, family = poisson)
  expect_like_glmmTMB(fit, peer)
  expect_equal(unname(fit$sd), peer_sds(peer)[1L], tolerance = 1e-4)
  expect_equal(unname(attr(VarCorr(fit), "correlation")[[1L]]),
               attr(glmmTMB::VarCorr(peer)$cond$g, "correlation")[2L, 1L], tolerance = 1e-4)
})

test_that("models without random effects are GLMs", {
  d <- frontend_data()
  cases <- list(
    list(form = y ~ x + offset(log(n)), family = poisson(), threads = 1),
    list(form = cbind(s, n - s) ~ x + b, family = binomial(), threads = 1),
    list(form = z ~ x * b, family = gaussian(), threads = 2))
  for (case in cases) {
    # the direct evaluation takes one thread whatever the control asks
    fit <- tessivorn(case$form, data = d, family = case$family,
                     control = tessivorn_control(threads = case$threads))
    ref <- stats::glm(case$form, data = d, family = case$family)
    info <- deparse1(case$form)
    expect_equal(fit$log_lik, as.numeric(logLik(ref)), tolerance = 1e-8, info = info)
    expect_equal(fixef(fit), coef(ref), tolerance = 1e-6, info = info)
    expect_equal(attr(logLik(fit), "df"), attr(logLik(ref), "df"), info = info)
    se_ref <- sqrt(diag(vcov(ref)))
    # glm's gaussian covariance uses the unbiased residual variance
    if (case$family$family == "gaussian")
      se_ref <- se_ref * sqrt((nrow(d) - length(coef(ref))) / nrow(d))
    expect_equal(sqrt(diag(vcov(fit)))[names(se_ref)], se_ref, tolerance = 1e-4, info = info)
    expect_equal(unname(predict(fit)), unname(predict(ref)), tolerance = 1e-6, info = info)
    expect_equal(unname(predict(fit, newdata = d[1:7, ], type = "response")),
                 unname(predict(ref, newdata = d[1:7, ], type = "response")),
                 tolerance = 1e-6, info = info)
    expect_length(fit$gamma, 0L)
    expect_length(ranef(fit), 0L)
    expect_output(print(summary(fit)), "x", info = info)
    expect_equal(dim(simulate(fit, nsim = 2, seed = 1)), c(nrow(d), 2L), info = info)
    expect_equal(refit(fit, fit$y)$log_lik, fit$log_lik, tolerance = 1e-8, info = info)
  }
})

test_that("nbinom2 and zero-inflated models without random effects match glmmTMB", {
  skip_if_not_installed("glmmTMB")
  set.seed(2)
  d <- data.frame(x = rnorm(300))
  d$y <- ifelse(runif(300) < 0.3, 0, rnbinom(300, mu = exp(1 + d$x / 3), size = 2))
  fit <- tessivorn(y ~ x, data = d, family = nbinom2)
  peer <- glmmTMB::glmmTMB(y ~ x, data = d, family = glmmTMB::nbinom2())
  expect_like_glmmTMB(fit, peer)
  expect_equal(sigma(fit), sigma(peer), tolerance = 1e-4)
  fit <- tessivorn(y ~ x, ziformula = ~ 1, data = d, family = poisson)
  peer <- glmmTMB::glmmTMB(y ~ x, ziformula = ~ 1, data = d, family = poisson)
  expect_lt(abs(fit$log_lik - as.numeric(logLik(peer))), 1e-6)
  expect_equal(fixef(fit), glmmTMB::fixef(peer)[c("cond", "zi")], tolerance = 1e-4)
})

test_that("a term that cannot be fitted is named in the error", {
  d <- frontend_data(n = 24)
  d$t <- rep(1:4, 6)
  cases <- list(
    list(quote(y ~ x + ou(t + 0 | a)), "term ou\\(t \\+ 0 \\| a\\) is not supported"),
    list(quote(y ~ x + toep(0 + b | a)), "term toep\\(0 \\+ b \\| a\\) is not supported"),
    list(quote(y ~ x + exp(t + 0 | a)), "term exp\\(t \\+ 0 \\| a\\) is not supported"),
    list(quote(y ~ s(x) + (1 | a)), "term s\\(x\\) is not supported"),
    list(quote(y ~ x + nosuchterm(1 | a)), "term nosuchterm\\(1 \\| a\\) is not supported"),
    list(quote(y ~ x + us(t)), "term us\\(t\\) is not supported"),
    list(quote(y ~ x + ar1(t + x | a)), "ar1\\(t \\+ x \\| a\\): the left of \\| must be one time variable"))
  for (case in cases)
    expect_error(tessivorn(eval(case[[1L]]), data = d, family = poisson), case[[2L]],
                 info = deparse1(case[[1L]]))
  # functions of the data in the fixed part stay what they are
  fit <- tessivorn(y ~ exp(x / 4) + I(x > 0 | b == "1") + (1 | a), data = d, family = poisson)
  expect_named(fixef(fit), c("(Intercept)", "exp(x/4)", "I(x > 0 | b == \"1\")TRUE"))
})

test_that("rw1(t | g) and rw2(t | g) are one walk per level with a common sd", {
  set.seed(5)
  d <- data.frame(g = factor(rep(c("a", "b", "c", "d"), c(12, 9, 10, 12))))
  times <- lapply(c(12, 9, 10), function(n) sort(sample(20, n)))
  # level d at the times of level a, in another order
  d$t <- unlist(c(times, list(rev(times[[1L]]))))
  d$x <- rnorm(nrow(d))
  d$y <- 1 + 0.5 * d$x + ave(rnorm(nrow(d), sd = 0.4), d$g, FUN = cumsum) + rnorm(nrow(d), sd = 0.3)
  fit <- tessivorn(y ~ x + rw1(t | g), data = d)
  expect_identical(unique(fit$effects$grp), c("a", "b", "c", "d"))
  # Gaussian: the Laplace log likelihood is the exact marginal one, with
  # each level's walk of covariance sd^2 Q0^+ over its own times
  blocks <- lapply(split(d$t, d$g), function(t) {
    nodes <- sort(unique(t))
    D <- diff(diag(length(nodes)))
    Q0 <- crossprod(D / sqrt(diff(nodes)))
    E <- eigen(Q0, symmetric = TRUE)
    keep <- E$values > 1e-10
    S <- E$vectors[, keep] %*% (t(E$vectors[, keep]) / E$values[keep])
    A <- outer(match(t, nodes), seq_along(nodes), "==") + 0
    A %*% S %*% t(A)
  })
  V <- unname(fit$sd)^2 * as.matrix(Matrix::bdiag(blocks)) + sigma(fit)^2 * diag(nrow(d))
  r <- d$y - drop(model.matrix(~ x, d) %*% fixef(fit))
  exact <- -0.5 * (nrow(d) * log(2 * pi) + determinant(V)$modulus + sum(r * solve(V, r)))
  expect_equal(fit$log_lik, as.numeric(exact), tolerance = 1e-8)
  expect_equal(predict(fit, newdata = d[c(2, 20), ]), predict(fit)[c(2, 20)], tolerance = 1e-8)
  # a single level is the walk of rw1(t), rw2(t)
  one <- subset(d, g == "a")
  expect_equal(tessivorn(y ~ x + rw1(t | g), data = one)$log_lik,
               tessivorn(y ~ x + rw1(t), data = one)$log_lik, tolerance = 1e-8)
  expect_equal(tessivorn(y ~ x + rw2(t | g), data = one)$log_lik,
               tessivorn(y ~ x + rw2(t), data = one)$log_lik, tolerance = 1e-8)
  expect_error(tessivorn(y ~ x + rw1(t | g), data = rbind(d, transform(d[1, ], g = "z"))),
               "rw1\\(t \\| g\\), level z of g: time needs at least 2")
})
