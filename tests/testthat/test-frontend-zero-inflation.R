# Zero-inflated fits of tessivorn(): the Laplace log likelihood against an
# independent calculation, its derivatives, threads, the methods with the
# zero-inflation model, and bad input.

d_zi <- zi_data()
fits_zi <- zi_fits(d_zi)

test_that("the log likelihood equals an independent Laplace approximation per group", {
  for (name in names(fits_zi)) {
    fit <- fits_zi[[name]]
    y <- if (name == "poisson") d_zi$y else d_zi$yn
    beta <- fixef(fit)
    zeta <- drop(cbind(1, d_zi$w) %*% beta$zi)
    groups <- split(seq_len(nrow(d_zi)), d_zi$g)
    per_group <- vapply(groups, function(rows) {
      joint <- function(u) {
        mu <- exp(beta$cond[[1]] + beta$cond[[2]] * d_zi$x[rows] + u)
        sum(zi_log_prob(y[rows], zeta[rows], zi_count_log_f(fit, y[rows], mu))) +
          dnorm(u, 0, fit$sd[[1]], log = TRUE)
      }
      mode <- optimize(joint, c(-5, 5), maximum = TRUE, tol = 1e-12)$maximum
      h <- 1e-4
      curvature <- (joint(mode + h) - 2 * joint(mode) + joint(mode - h)) / h^2
      c(mode = mode, laplace = joint(mode) + 0.5 * log(2 * pi) - 0.5 * log(-curvature))
    }, numeric(2))
    expect_lt(abs(fit$log_lik - sum(per_group["laplace", ])), 1e-6, label = name)
    expect_equal(ranef(fit)$g[, 1], unname(per_group["mode", ]), tolerance = 1e-5,
                 label = name)
  }
})

test_that("derivatives of the Laplace log likelihood match finite differences", {
  tight <- list(grad.tol = 1e-11, maxit = 500)
  for (name in names(fits_zi)) {
    fit <- fits_zi[[name]]
    pk <- tessivorn::model_pack(fit)  # not the helper of the same name
    at_estimate <- inner_opt(pk, fit$par, fit$gamma, control = tight)
    expect_equal(at_estimate$log_lik, fit$log_lik, tolerance = 1e-8, label = name)
    # the pack rebuilt from the stored model data (as after readRDS)
    rebuilt <- inner_opt(tessivorn::model_pack(modifyList(fit, list(pack_cache = NULL))),
                         fit$par, fit$gamma, control = tight, with_derivatives = FALSE)
    expect_equal(rebuilt$log_lik, at_estimate$log_lik, tolerance = 1e-12, label = name)
    # away from the optimum, so that no derivative vanishes
    x <- fit$par + seq(-0.2, 0.2, length.out = length(fit$par))
    r <- inner_opt(pk, x, fit$gamma, control = tight)
    log_lik <- function(p) inner_opt(pk, p, r$inner_opt$solution, control = tight,
                                     with_derivatives = FALSE)$log_lik
    expect_equal(r$deriv$d_log_lik, fd_grad(log_lik, x), tolerance = 1e-5, label = name)
  }
})

test_that("one and two threads give the same log likelihood and derivatives", {
  fit <- fits_zi$nbinom2
  md <- fit$model_data
  md$shards <- rep_len(1:4, length(md$shards))
  results <- lapply(1:2, function(threads) {
    md$threads <- threads
    inner_opt(tessivorn:::build_model_pack(md), fit$par, fit$gamma,
              control = list(grad.tol = 1e-11))
  })
  expect_equal(results[[2]]$log_lik, results[[1]]$log_lik, tolerance = 1e-12)
  expect_equal(results[[2]]$deriv$d_log_lik, results[[1]]$deriv$d_log_lik, tolerance = 1e-10)
})

test_that("predictions, residuals and simulations use the zero-inflated mean", {
  for (name in names(fits_zi)) {
    fit <- fits_zi[[name]]
    y <- if (name == "poisson") d_zi$y else d_zi$yn
    beta <- fixef(fit)
    p <- plogis(drop(cbind(1, d_zi$w) %*% beta$zi))
    mu <- exp(predict(fit))
    expect_equal(unname(predict(fit, type = "zprob")), p, label = name)
    expect_equal(unname(predict(fit, type = "conditional")), unname(mu), label = name)
    expect_equal(predict(fit, type = "response"), (1 - p) * mu, label = name)
    expect_equal(fitted(fit), (1 - p) * mu, label = name)
    v <- if (name == "nbinom2") mu + mu^2 / sigma(fit) else mu
    expect_equal(residuals(fit, type = "pearson"),
                 (y - (1 - p) * mu) / sqrt((1 - p) * (v + p * mu^2)), label = name)
    for (type in c("link", "conditional", "zprob", "response")) {
      expect_equal(predict(fit, d_zi[c(2, 15, 40), ], type = type),
                   predict(fit, type = type)[c(2, 15, 40)], label = paste(name, type))
      # delta method against the gradient by finite differences in the
      # coefficients of vcov(): the conditional and zero-inflation parts
      # and their covariance
      new <- d_zi[c(3, 33), ]
      coefs <- c(beta$cond, beta$zi)
      prediction <- function(b) {
        eta <- b[1] + b[2] * new$x
        zprob <- plogis(b[3] + b[4] * new$w)
        switch(type, link = eta, conditional = exp(eta), zprob = zprob,
               response = (1 - zprob) * exp(eta))
      }
      G <- fd_jacobian(prediction, unname(coefs))
      se <- sqrt(rowSums((G %*% vcov(fit)) * G))
      expect_equal(unname(predict(fit, new, type = type, re.form = NA, se.fit = TRUE)$se.fit),
                   se, tolerance = 1e-6, label = paste(name, type))
    }
    sims <- simulate(fit, nsim = 300, seed = 1, re.form = NULL)
    f0 <- exp(zi_count_log_f(fit, 0, mu))
    expect_equal(mean(as.matrix(sims) == 0), mean(p + (1 - p) * f0), tolerance = 0.05,
                 label = name)
    expect_equal(mean(as.matrix(sims)), mean((1 - p) * mu), tolerance = 0.05, label = name)
  }
  # without zero-inflation: conditional is the response, zprob is 0
  plain <- quietly(tessivorn(y ~ x + (1 | g), data = d_zi, family = poisson))
  expect_equal(predict(plain, type = "conditional"), predict(plain, type = "response"))
  expect_true(all(predict(plain, type = "zprob") == 0))
})

test_that("fixef, vcov, confint, summary and print report the zero-inflation model", {
  fit <- fits_zi$nbinom2
  beta <- fixef(fit)
  expect_named(beta, c("cond", "zi"))
  expect_named(beta$zi, c("(Intercept)", "w"))
  zi_names <- c("zi~(Intercept)", "zi~w")
  expect_identical(rownames(vcov(fit)), c("(Intercept)", "x", zi_names))
  expect_identical(rownames(vcov(fit, full = TRUE)),
                   c("(Intercept)", "x", zi_names, "log(phi)", "log(sd g.(Intercept))"))
  expect_identical(attr(logLik(fit), "df"), 6L)
  ci <- confint(fit)
  expect_equal(unname(rowMeans(ci)), unname(c(beta$cond, beta$zi, fit$theta)))
  expect_equal(unname(ci[zi_names, 2] - ci[zi_names, 1]),
               2 * qnorm(0.975) * sqrt(unname(diag(vcov(fit))[zi_names])))
  expect_equal(confint(fit, sd_scale = "natural")[zi_names, ], ci[zi_names, ])
  s <- summary(fit)
  expect_equal(s$zi_coefficients[, "Estimate"], beta$zi)
  expect_equal(s$zi_coefficients[, "Std. Error"], sqrt(diag(vcov(fit)))[zi_names],
               ignore_attr = TRUE)
  printed <- capture.output(print(s))
  expect_true(all(c("Conditional model:", "Zero-inflation model:") %in% printed))
  expect_true("Zero inflation: ~w " %in% printed)
  expect_true("Fixed effects, zero-inflation model:" %in% capture.output(print(fit)))
})

test_that("score contributions of zero-inflated Poisson counts", {
  skip_if_not_installed("sandwich")
  fit <- fits_zi$poisson
  mu <- predict(fit, type = "conditional")
  p <- predict(fit, type = "zprob")
  y <- d_zi$y
  p0 <- p + (1 - p) * exp(-mu)
  d_eta <- ifelse(y == 0, -(1 - p) * exp(-mu) * mu / p0, y - mu)
  d_zeta <- ifelse(y == 0, p * (1 - p) * (1 - exp(-mu)) / p0, -p)
  ef <- sandwich::estfun(fit)
  expect_identical(colnames(ef), rownames(vcov(fit)))
  expect_equal(unname(ef), unname(cbind(d_eta, d_eta * d_zi$x, d_zeta, d_zeta * d_zi$w)),
               tolerance = 1e-8)
  expect_equal(sandwich::bread(fit), nobs(fit) * vcov(fit))
})

test_that("missing zero-inflation covariates drop the same rows as the main formula's", {
  d <- d_zi
  d$w[c(3, 17)] <- NA
  fit <- quietly(tessivorn(y ~ x + (1 | g), ziformula = ~ w, data = d, family = poisson))
  complete <- quietly(tessivorn(y ~ x + (1 | g), ziformula = ~ w, data = d[-c(3, 17), ],
                                family = poisson))
  expect_identical(nobs(fit), 58L)
  expect_equal(fit$log_lik, complete$log_lik, tolerance = 1e-10)
  expect_length(residuals(fit), 58L)
  expect_error(tessivorn(y ~ x + (1 | g), ziformula = ~ w, data = d, family = poisson,
                         na.action = na.fail),
               "missing values")
})

test_that("ziformula = ~0 is a fit without zero-inflation", {
  a <- quietly(tessivorn(y ~ x + (1 | g), data = d_zi, family = poisson))
  b <- quietly(tessivorn(y ~ x + (1 | g), ziformula = ~0, data = d_zi, family = poisson))
  expect_identical(fixef(b), fixef(a))
  expect_equal(b$log_lik, a$log_lik)
  expect_null(b$zi)
})

test_that("bad ziformula and families without zero-inflation are clear errors", {
  d <- d_zi
  d$s <- pmin(d$y, 1)
  d$Y <- cbind(a = d$y, b = d$yn)
  cases <- list(
    list(formula = s ~ x + (1 | g), family = binomial, zi = ~ w,
         msg = "zero-inflation (ziformula) is available for the poisson, nbinom2, Gamma, lognormal, beta, betabinomial, genpois, nbinom1, truncated_poisson, truncated_nbinom2, tweedie families, not binomial"),
    list(formula = x ~ w + (1 | g), family = gaussian, zi = ~ 1,
         msg = "tweedie families, not gaussian"),
    list(formula = x ~ w + (1 | g), family = student_t, zi = ~ 1,
         msg = "tweedie families, not t"),
    list(formula = Y ~ x + (1 | g), family = dirichlet_multinomial(), zi = ~ w,
         msg = "not dirichlet_multinomial"),
    list(formula = y ~ x + (1 | g), family = poisson, zi = y ~ w,
         msg = "ziformula must be one-sided, without a response: ~ w, not y ~ w"),
    list(formula = y ~ x + (1 | g), family = poisson, zi = ~ w + (1 | g),
         msg = "random effects in ziformula are not supported"),
    list(formula = y ~ x + (1 | g), family = nbinom2, zi = ~ offset(w),
         msg = "offset() terms in ziformula are not supported"),
    list(formula = y ~ x + (1 | g), family = poisson, zi = ~ .,
         msg = "ziformula cannot use '.'"),
    list(formula = y ~ x + (1 | g), family = poisson, zi = "w",
         msg = "ziformula must be a one-sided formula"))
  for (case in cases)
    expect_error(tessivorn(case$formula, ziformula = case$zi, data = d, family = case$family),
                 case$msg, fixed = TRUE)
  expect_error(predict(fits_zi$poisson, data.frame(x = 0, g = "1")),
               "cannot evaluate the zero-inflation model on newdata")
})

test_that("Salamanders: zero-inflated poisson and nbinom2 match glmmTMB", {
  skip_if_not_installed("glmmTMB")
  data(Salamanders, package = "glmmTMB")
  form <- count ~ spp + mined + (1 | site)
  # nbinom2 with ~ spp has zero-inflation coefficients that run off to
  # -Inf (glmmTMB reports a non-positive-definite Hessian), so it takes ~ mined
  cases <- list(list(family = poisson, peer_family = poisson, zi = ~ spp),
                list(family = nbinom2, peer_family = glmmTMB::nbinom2, zi = ~ mined))
  for (case in cases) {
    fit <- quietly(tessivorn(form, ziformula = case$zi, data = Salamanders,
                             family = case$family))
    peer <- glmmTMB::glmmTMB(form, ziformula = case$zi, data = Salamanders,
                             family = case$peer_family)
    label <- fit$family$family
    expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(peer))), 1e-6)
    expect_identical(attr(logLik(fit), "df"), attr(logLik(peer), "df"))
    expect_equal(fixef(fit)$cond, glmmTMB::fixef(peer)$cond, tolerance = 1e-4, label = label)
    expect_equal(fixef(fit)$zi, glmmTMB::fixef(peer)$zi, tolerance = 1e-4, label = label)
    expect_equal(sigma(fit), sigma(peer), tolerance = 1e-4, label = label)
    expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(c(diag(vcov(peer)$cond),
                                                             diag(vcov(peer)$zi)))),
                 tolerance = 1e-3, label = label)
    for (type in c("response", "conditional", "zprob"))
      expect_equal(unname(predict(fit, type = type)), unname(predict(peer, type = type)),
                   tolerance = 1e-4, label = paste(label, type))
  }
})

test_that("zero-inflated fits refit, bootstrap and profile", {
  fit <- fits_zi$poisson
  # the fit's own response gives back its estimates
  same <- quietly(refit(fit, d_zi$y))
  expect_equal(same$zi$beta, fit$zi$beta, tolerance = 1e-5)
  expect_equal(as.numeric(logLik(same)), as.numeric(logLik(fit)), tolerance = 1e-8)
  # a new response moves both models
  y2 <- simulate(fit, seed = 3)[[1]]
  other <- quietly(refit(fit, y2))
  direct <- quietly(tessivorn(y ~ x + (1 | g), ziformula = ~ w,
                              data = transform(d_zi, y = y2), family = poisson))
  expect_equal(fixef(other), fixef(direct), tolerance = 1e-4)
  expect_equal(as.numeric(logLik(other)), as.numeric(logLik(direct)), tolerance = 1e-6)
  boot <- bootstrap(fit, function(f) f$zi$beta, nsim = 2, seed = 1)
  expect_identical(dim(boot$t), c(2L, length(fit$zi$beta)))
  expect_true(all(is.finite(boot$t)))
  pr <- profile(fit, which = "zi~w", max_steps = 8)
  ci <- confint(pr)
  wald <- confint(fit, parm = "zi~w")
  expect_true(ci[1, 1] < fit$zi$beta[["w"]] && fit$zi$beta[["w"]] < ci[1, 2])
  expect_equal(unname(ci), unname(wald), tolerance = 0.3)
})
