# Robust standard errors through sandwich: score contributions and bread.

sandwich_poisson <- function() {
  set.seed(2)
  d <- data.frame(g = factor(rep(1:30, each = 10)), x = rnorm(300))
  d$y <- rpois(300, exp(0.3 + 0.4 * d$x + rnorm(30, sd = 0.5)[d$g]))
  list(d = d, fit = quietly(tessivorn(y ~ x + (1 | g), data = d, family = poisson)))
}

test_that("clustered robust covariances of a well specified Poisson GLMM are close to vcov", {
  skip_if_not_installed("sandwich")
  case <- sandwich_poisson()
  fit <- case$fit
  d <- case$d
  ef <- sandwich::estfun(fit)
  expect_identical(dim(ef), c(300L, 2L))
  expect_identical(colnames(ef), names(fixef(fit)))
  # the conditional score of a Poisson observation: x_i (y_i - mu_i)
  expect_equal(unname(ef), unname(cbind(1, d$x) * (d$y - fitted(fit))), tolerance = 1e-8)
  expect_equal(sandwich::bread(fit), nobs(fit) * vcov(fit))

  V <- vcov(fit)
  for (cluster in list(d$g, ~g)) {
    robust <- suppressWarnings(sandwich::vcovCL(fit, cluster = cluster))
    expect_identical(dimnames(robust), dimnames(V))
    expect_true(all(diag(robust) > 0))
    ratio <- diag(robust) / diag(V)
    expect_true(all(ratio > 0.5 & ratio < 2), label = paste(format(ratio), collapse = " "))
  }
})

test_that("cluster sums of gaussian scores are the marginal scores of the clusters", {
  skip_if_not_installed("sandwich")
  set.seed(8)
  sizes <- rep(c(4, 9, 15), 4)
  d <- data.frame(g = factor(rep(seq_along(sizes), sizes)))
  d$x <- rnorm(nrow(d))
  d$y <- 1 + 0.5 * d$x + rnorm(length(sizes), sd = 0.8)[d$g] + rnorm(nrow(d), sd = 0.6)
  fit <- quietly(tessivorn(y ~ x + (1 | g), data = d))
  scores <- rowsum(sandwich::estfun(fit), d$g)
  # y_j ~ N(X_j beta, s_e^2 I + s_u^2 11'): score X_j' V_j^-1 (y_j - X_j beta)
  X <- cbind(1, d$x)
  r <- d$y - drop(X %*% fixef(fit))
  marginal <- t(sapply(split(seq_len(nrow(d)), d$g), function(rows) {
    Vj <- diag(sigma(fit)^2, length(rows)) + fit$sd[[1]]^2
    drop(crossprod(X[rows, , drop = FALSE], solve(Vj, r[rows])))
  }))
  expect_equal(unname(scores), unname(marginal), tolerance = 1e-6)
})
