# Correlated random effects (lhs | g): the unstructured precision against the
# exact Gaussian marginal likelihood, derivatives of the Laplace log
# likelihood, the formula front end and its methods, and bad input.

correlated_fixture <- local({
  set.seed(11)
  n <- 36
  g <- rep(1:6, length.out = n)
  x <- round(rnorm(n), 2)
  f <- factor(rep(c("a", "b", "c"), length.out = n))
  list(n = n, g = g, X = cbind(1, x), lhs2 = cbind(1, x),
       lhs3 = model.matrix(~ 0 + f), y = round(sin(1:n) + x + g / 3, 3),
       counts = rpois(n, exp(0.3 + 0.3 * x)))
})

# Z of effect (level l, column c) at (c - 1) * n_levels + l.
correlated_design <- function(lhs, g) {
  nl <- max(g)
  Matrix::sparseMatrix(i = rep(seq_along(g), ncol(lhs)),
                       j = as.vector(outer(g, (seq_len(ncol(lhs)) - 1L) * nl, "+")),
                       x = as.vector(lhs), dims = c(length(g), nl * ncol(lhs)))
}

# Covariance of one level from log sds and the parameters below the
# diagonal of a unit lower triangular L, filled row by row.
unstructured_covariance <- function(log_sd, h) {
  d <- length(log_sd)
  L <- diag(d)
  k <- 0
  for (i in seq_len(d)[-1]) for (j in seq_len(i - 1)) L[i, j] <- h[k <- k + 1]
  C <- L %*% t(L)
  C <- C / sqrt(outer(diag(C), diag(C)))
  exp(log_sd) * t(exp(log_sd) * C)
}

correlated_cases <- list(
  "two columns" = list(lhs = correlated_fixture$lhs2, hyper = c(log(0.8), log(0.4), -0.7)),
  "three factor columns" = list(lhs = correlated_fixture$lhs3,
                                hyper = c(log(0.5), log(0.9), log(0.7), 0.4, -1.2, 0.8)))

test_that("correlated effects give the exact Gaussian marginal log likelihood and exact derivatives", {
  fx <- correlated_fixture
  for (name in names(correlated_cases)) {
    case <- correlated_cases[[name]]
    d <- ncol(case$lhs)
    Z <- correlated_design(case$lhs, fx$g)
    prec <- tessivorn:::unstructured_precision(d, max(fx$g))
    pack <- latent_pack(Z, prec, length(case$hyper), fx$y, fx$X, "gaussian")
    par <- c(0.3, -0.2, log(0.6), case$hyper)
    G <- kronecker(unstructured_covariance(case$hyper[1:d], case$hyper[-(1:d)]), diag(max(fx$g)))
    expect_equal(latent_fit(pack, par)$log_lik,
                 gaussian_marginal(fx$y, fx$X, par[1:2], exp(par[3]), Z, G),
                 tolerance = 1e-9, info = name)
    expect_laplace_gradient(pack, par, name)
    # untransformed hyper-parameters: the standard deviations themselves
    natural <- latent_pack(Z, prec, length(case$hyper), fx$y, fx$X, "gaussian",
                           transform_theta = FALSE)
    sd_cols <- 3 + seq_len(d)
    expect_equal(latent_fit(natural, replace(par, c(3, sd_cols), exp(par[c(3, sd_cols)])))$log_lik,
                 latent_fit(pack, par)$log_lik, tolerance = 1e-10, info = name)
    poisson <- latent_pack(Z, prec, length(case$hyper), fx$counts, fx$X, "poisson")
    expect_laplace_gradient(poisson, c(0.2, 0.3, case$hyper), paste(name, "poisson"))
    expect_trace_matches_sweeps(Z, prec, length(case$hyper), fx$counts, fx$X, "poisson",
                                c(0.2, 0.3, case$hyper), paste(name, "trace"))
  }
})

test_that("(1 + x | g) agrees with glmmTMB on sleepstudy and grouseticks", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")
  sleep <- get(utils::data("sleepstudy", package = "lme4", envir = environment()))
  grouse <- get(utils::data("grouseticks", package = "lme4", envir = environment()))
  grouse$cH <- as.vector(scale(grouse$HEIGHT))
  cases <- list(
    list(formula = Reaction ~ Days + (1 + Days | Subject), data = sleep, family = gaussian(),
         reml = FALSE),
    list(formula = TICKS ~ YEAR + cH + (1 + cH | LOCATION) + (1 | INDEX), data = grouse,
         family = poisson(), reml = FALSE))
  for (case in cases) {
    fit <- quiet_fit(case$formula, data = case$data, family = case$family)
    peer <- suppressWarnings(glmmTMB::glmmTMB(case$formula, data = case$data,
                                              family = case$family, REML = case$reml))
    info <- deparse1(case$formula)
    expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(peer))), 1e-6)
    expect_equal(unname(fit$beta), unname(glmmTMB::fixef(peer)$cond), tolerance = 1e-4,
                 info = info)
    peer_vc <- glmmTMB::VarCorr(peer)$cond
    term <- names(peer_vc)[1]
    expect_equal(unname(fit$sd[grep(paste0("^", term, "\\."), names(fit$sd))]),
                 unname(attr(peer_vc[[term]], "stddev")), tolerance = 1e-4, info = info)
    cor_fit <- attr(VarCorr(fit), "correlation")[[1]]
    expect_equal(unname(cor_fit), unname(attr(peer_vc[[term]], "correlation")),
                 tolerance = 1e-4, info = info)
  }
})

test_that("methods of a fit with correlated effects", {
  d <- frontend_data()
  fit <- quiet_fit(z ~ x + (1 + x | a), data = d)
  vc <- VarCorr(fit)
  expect_identical(vc$var, c("(Intercept)", "x", ""))
  cor <- attr(vc, "correlation")[["(1 + x | a)"]]
  expect_equal(dim(cor), c(2L, 2L))
  expect_equal(cor[2, 1], tessivorn:::ar1_rho(fit$hyper[["a.corpar(x,(Intercept))"]]))
  expect_output(print(vc), "Corr")
  re <- ranef(fit)$a
  expect_identical(dim(re), c(6L, 2L))
  # new data on existing levels reproduce the fitted linear predictor
  expect_equal(unname(predict(fit, d[1:5, ])), unname(predict(fit)[1:5]))
  # correlation parameters stay on their scale in natural-scale intervals
  ci <- confint(fit, sd_scale = "natural")
  expect_equal(ci["a.corpar(x,(Intercept))", ], confint(fit)["a.corpar(x,(Intercept))", ])
  expect_equal(ci["sd a.x", ], exp(confint(fit)["log(sd a.x)", ]))
  sims <- simulate(fit, nsim = 2, seed = 1)
  expect_identical(dim(sims), c(nrow(d), 2L))
  expect_true(all(is.finite(as.matrix(sims))))
  # an exponential prior on the standard deviations of the term
  map <- quiet_fit(z ~ x + (1 + x | a), data = d, priors = list(sd(a) ~ exp_prior(2)))
  expect_identical(vapply(map$priors, `[[`, 0L, "theta"), 2:3)
  expect_lt(map$log_lik, fit$log_lik)
  expect_equal(map$log_posterior - map$log_lik,
               sum(log(2) - 2 * map$sd + log(map$sd)))
})

test_that("Dirichlet-multinomial fits repeat a correlated term per category", {
  set.seed(12)
  d <- data.frame(g = factor(rep(1:8, each = 6)), x = rnorm(48))
  eta <- cbind(0, 0.3 + rnorm(8, sd = 0.5)[d$g] + 0.4 * d$x, -0.2 + 0.2 * d$x)
  p <- exp(eta) / rowSums(exp(eta))
  d$Y <- t(sapply(seq_len(48), function(i) rmultinom(1, 20, p[i, ])))
  colnames(d$Y) <- c("A", "B", "C")
  fit <- quiet_fit(Y ~ x + (1 + x | g), data = d, family = dirichlet_multinomial())
  expect_length(fit$re_terms, 2L)
  expect_length(fit$hyper, 2L)
  expect_true(all(grepl("corpar", names(fit$hyper))))
  expect_length(attr(VarCorr(fit), "correlation"), 2L)
  expect_true(is.finite(as.numeric(logLik(fit))))
})

test_that("malformed structured precisions are refused before the library reads them", {
  prec <- tessivorn:::unstructured_precision(2, 3)
  bad <- list(
    "type" = list(precision = modifyList(prec, list(type = "xyz")), theta = 1:3,
                  message = "precision\\$type must be one of"),
    "part count" = list(precision = replace(prec, "parts", list(prec$parts[1:2])),
                        theta = 1:3, message = "needs a list of 3 parts"),
    "info" = list(precision = modifyList(prec, list(info = 4)), theta = 1:3,
                  message = "not a multiple of 4"),
    "part size" = list(precision = replace(prec, "parts", list(c(prec$parts[1:2], list(diag(5))))),
                       theta = 1:3, message = "is 5 x 5"),
    "asymmetric part" = list(precision = replace(prec, "parts", list(c(prec$parts[1:2],
                                                    list(matrix(1:36, 6))))),
                             theta = 1:3, message = "must be symmetric"),
    "extra element" = list(precision = c(prec, list(Q = diag(6))), theta = 1:3,
                           message = "list\\(type = , parts = , info = \\)"))
  for (name in names(bad)) {
    case <- bad[[name]]
    expect_error(density_data(n_gamma = 6, n_theta = 3, theta_map = case$theta,
                              precision = case$precision), case$message, info = name)
  }
  re <- density_data(n_gamma = 6, n_theta = 3, theta_map = 1:2, precision = prec)
  expect_error(random_pack(re, pack_config(transform_theta = TRUE)),
               "needs 3 theta_map columns")
})
