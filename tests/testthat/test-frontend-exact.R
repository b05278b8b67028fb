# Fits checked against likelihoods computed here with dense algebra or an
# independent Laplace approximation, no peer package needed.

test_that("gaussian random intercepts: exact marginal likelihood and its maximum", {
  d <- frontend_data(n = 24)
  fit <- tessivorn(z ~ x + (1 | a), data = d)
  X <- cbind(1, d$x)
  Z <- outer(as.integer(d$a), 1:6, "==") * 1
  exact <- function(p) {
    V <- exp(2 * p[3]) * diag(nrow(d)) + exp(2 * p[4]) * tcrossprod(Z)
    R <- chol(V)
    r <- backsolve(R, d$z - X %*% p[1:2], transpose = TRUE)
    -sum(log(diag(R))) - 0.5 * sum(r^2) - 0.5 * nrow(d) * log(2 * pi)
  }
  est <- c(fit$beta, fit$theta)
  expect_equal(fit$log_lik, exact(est), tolerance = 1e-8)
  opt <- optim(est + 0.05, function(p) -exact(p), method = "BFGS",
               control = list(reltol = 1e-14))
  expect_equal(fit$log_lik, -opt$value, tolerance = 1e-7)
  expect_equal(unname(est), unname(opt$par), tolerance = 1e-4)
  # vcov from the Hessian of the exact log likelihood
  H <- optimHess(est, exact)
  expect_equal(unname(fit$vcov_full), unname(solve(-H)), tolerance = 1e-3)
  # two threads evaluate the same observation shards: the same fit to the bit
  two <- tessivorn(z ~ x + (1 | a), data = d, control = tessivorn_control(threads = 2))
  expect_identical(two$model_data$shards, fit$model_data$shards)
  expect_identical(two$log_lik, fit$log_lik)
  expect_identical(two$vcov_full, fit$vcov_full)
})

test_that("binomial responses: 0/1, logical, factor, cbind and proportions agree", {
  d <- frontend_data()
  long <- d[rep(seq_len(nrow(d)), d$n), ]
  long$hit <- unlist(lapply(seq_len(nrow(d)), function(i)
    rep(c(1, 0), c(d$s[i], d$n[i] - d$s[i]))))
  cb <- tessivorn(cbind(s, n - s) ~ x + (1 | a), data = d, family = binomial)
  pr <- tessivorn(s / n ~ x + (1 | a), weights = n, data = d, family = binomial())
  expect_equal(pr$log_lik, cb$log_lik, tolerance = 1e-8)
  expect_equal(pr$beta, cb$beta, tolerance = 1e-6)
  # the binomial coefficients are in the grouped log likelihood only
  const <- sum(lchoose(d$n, d$s))
  for (resp in list(long$hit, long$hit == 1, factor(long$hit, labels = c("no", "yes")))) {
    long$r <- resp
    one <- tessivorn(r ~ x + (1 | a), data = long, family = "binomial")
    expect_equal(one$log_lik + const, cb$log_lik, tolerance = 1e-7)
    expect_equal(one$beta, cb$beta, tolerance = 1e-5)
  }
})

test_that("Dirichlet-multinomial log likelihood equals an independent Laplace approximation", {
  skip_if_not_installed("numDeriv")
  set.seed(11)
  n <- 30
  d <- data.frame(a = factor(rep(1:5, each = 6)), x = rnorm(n))
  p <- cbind(1, exp(0.3 + 0.5 * d$x), exp(-0.4 + rnorm(5, sd = 0.4)[d$a]))
  p <- p / rowSums(p)
  d$Y <- t(vapply(seq_len(n), function(i) {
    alpha <- p[i, ] / 0.2
    g <- rgamma(3, alpha)
    as.vector(rmultinom(1, 15, g / sum(g)))
  }, numeric(3)))
  colnames(d$Y) <- c("A", "B", "C")
  fit <- quiet_fit(Y ~ x + (1 | a), data = d, family = dirichlet_multinomial())
  expect_named(fit$beta, c("B:(Intercept)", "B:x", "C:(Intercept)", "C:x"))
  beta <- matrix(fit$beta, 2)
  phi <- exp(fit$theta[["log(phi)"]])
  sds <- exp(fit$theta[-1])
  dm_log_pmf <- function(y, prob) {
    alpha <- prob / phi
    lgamma(sum(y) + 1) - sum(lgamma(y + 1)) + lgamma(1 / phi) - lgamma(sum(y) + 1 / phi) +
      sum(lgamma(y + alpha) - lgamma(alpha))
  }
  joint <- function(u) {
    U <- matrix(u, 5)
    eta <- cbind(0, cbind(1, d$x) %*% beta + U[d$a, ])
    prob <- exp(eta) / rowSums(exp(eta))
    sum(vapply(seq_len(n), function(i) dm_log_pmf(d$Y[i, ], prob[i, ]), 0)) +
      sum(dnorm(U[, 1], 0, sds[1], log = TRUE)) + sum(dnorm(U[, 2], 0, sds[2], log = TRUE))
  }
  mode <- optim(rep(0, 10), function(u) -joint(u), method = "BFGS",
                control = list(reltol = 1e-14, maxit = 1000))$par
  H <- numDeriv::hessian(joint, mode)
  laplace <- joint(mode) + 5 * log(2 * pi) -
    0.5 * as.numeric(determinant(-H, logarithm = TRUE)$modulus)
  expect_equal(fit$log_lik, laplace, tolerance = 1e-6)
  # the effects reported by ranef are the mode of the joint density
  re <- as.data.frame(ranef(fit))
  expect_equal(re$condval, mode, tolerance = 1e-4)
  expect_equal(re$condsd, sqrt(diag(solve(-H))), tolerance = 1e-4)
})
