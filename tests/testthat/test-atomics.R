# The atomic headers of inst/include, taped by the package's internal test
# probe (src/testing/test_probe.cpp), which is compiled with the package.
probe <- sapply(c("scalar_taylor", "scalar_sparsity", "quadform_register",
                  "quadform_register_diagonal", "quadform_value", "quadform_eval",
                  "quadform_result_is_variable", "quadform_optimize", "quadform_callbacks",
                  "quadform_call_id"),
                function(what) function(...) test_probe(what, ...))

# Truncated power series a * b up to the length of a.
series_mul <- function(a, b) {
  K <- length(a)
  out <- numeric(K)
  for (i in seq_len(K)) for (j in seq_len(K - i + 1)) out[i + j - 1] <- out[i + j - 1] + a[i] * b[j]
  out
}

# Taylor coefficients of f(x0 + delta(t)) from d = (f, f', f'', ...) at x0 and
# delta = (x1, x2, ...), by composing power series (independent of the
# closed formulas used in the atomics).
compose_series <- function(d, higher) {
  K <- length(higher)
  delta <- c(0, higher)
  power <- c(1, numeric(K))
  out <- numeric(K + 1)
  for (j in 0:K) {
    out <- out + d[j + 1] * power / factorial(j)
    power <- series_mul(power, delta)
  }
  out
}

# Partials of sum_k py[k] y(k) wrt x(j): dy(k)/dx(j) = [t^(k-j)] f'(x(t)).
reverse_series <- function(d, higher, py) {
  K <- length(py) - 1
  fprime <- compose_series(d[-1], higher[seq_len(K)])
  vapply(0:K, function(j) sum(py[(j:K) + 1] * fprime[(j:K) - j + 1]), numeric(1))
}

lgamma_derivs <- function(x) c(lgamma(x), digamma(x), trigamma(x), psigamma(x, 2), psigamma(x, 3))

log_erfc_expr <- list(quote(log(2 * pnorm(-x * sqrt(2)))))
for (k in 2:4) log_erfc_expr[[k]] <- D(log_erfc_expr[[k - 1]], "x")
log_erfc_exact <- function(x) vapply(log_erfc_expr, function(e) eval(e, list(x = x)), numeric(1))
log_erfc_asymptotic <- function(x) {
  c(-x^2 - log(x) - 0.5 * log(pi), -2 * x - 1 / x, 1 / x^2 - 2, -2 / x^3)
}

test_that("lgamma_ad matches lgamma and polygamma to fourth order, forward and reverse", {
  higher <- c(0.7, -0.4, 0.3, 0.25)
  py <- c(0.9, -1.1, 0.6, 1.3)
  for (x0 in c(1e-8, 0.3, 1, 4.7, 25, 1e6, 1e12)) {
    d <- lgamma_derivs(x0)
    for (at_once in c(TRUE, FALSE)) {
      res <- probe$scalar_taylor("lgamma", x0, higher, py, at_once)
      expect_equal(res$y, compose_series(d, higher), tolerance = 1e-12, info = paste(x0, at_once))
      expect_equal(res$px, reverse_series(d, higher, py), tolerance = 1e-12, info = paste(x0, at_once))
    }
  }
  first <- probe$scalar_taylor("lgamma", 1, 1, c(0, 1), TRUE)
  expect_equal(first$y, c(0, -0.5772156649015329), tolerance = 1e-15)
})

test_that("lgamma_ad's reverse sweep at x <= 0 returns 1e10 times the first partial", {
  for (x0 in c(-0.5, 0)) {
    expect_equal(probe$scalar_taylor("lgamma", x0, numeric(0), 0.5, TRUE)$px, 5e9)
    expect_equal(probe$scalar_taylor("lgamma", x0, c(1, 0, 0), c(2, 1, 1, 1), TRUE)$px,
                 c(2e10, 0, 0, 0))
  }
})

test_that("log_erfc matches log(erfc(x)) to second order in all three regimes", {
  higher <- c(0.8, -0.3)
  py <- c(1.2, -0.7, 0.4)
  cases <- list(
    list(x = 0, d = log_erfc_exact(0)),
    list(x = -1.3, d = log_erfc_exact(-1.3)),
    list(x = 2.2, d = log_erfc_exact(2.2)),
    list(x = 5.999, d = log_erfc_exact(5.999)),
    list(x = 6, d = log_erfc_asymptotic(6)),
    list(x = 7.5, d = log_erfc_asymptotic(7.5)),
    list(x = -6, d = c(log(2), 0, 0, 0)),
    list(x = -7, d = c(log(2), 0, 0, 0))
  )
  for (case in cases) {
    for (at_once in c(TRUE, FALSE)) {
      res <- probe$scalar_taylor("log_erfc", case$x, higher, py, at_once)
      expect_equal(res$y, compose_series(case$d, higher), tolerance = 1e-9, info = case$x)
      expect_equal(res$px, reverse_series(case$d, higher, py), tolerance = 1e-9, info = case$x)
    }
  }
  at_zero <- probe$scalar_taylor("log_erfc", 0, 1, c(0, 1), TRUE)
  expect_equal(at_zero$y, c(0, -1.1283791670955126), tolerance = 1e-15)
  # the asymptotic branch really is taken at 6: it differs from the exact value
  expect_gt(abs(probe$scalar_taylor("log_erfc", 6, numeric(0), 1, TRUE)$y - log_erfc_exact(6)[1]), 1e-3)
})

test_that("log_pnorm matches log(pnorm(x)) to fourth order and stays exact in the tails", {
  expr <- list(quote(log(pnorm(x))))
  for (k in 2:5) expr[[k]] <- D(expr[[k - 1]], "x")
  higher <- c(0.8, -0.3, 0.5, 0.2)
  py <- c(1.2, -0.7, 0.4, 0.3)
  for (x in c(-5, -1.3, 0, 2.2, 6)) {
    d <- vapply(expr, function(e) eval(e, list(x = x)), numeric(1))
    res <- probe$scalar_taylor("log_pnorm", x, higher, py, TRUE)
    expect_equal(res$y, compose_series(d, higher), tolerance = 1e-9, info = x)
    expect_equal(res$px, reverse_series(d, higher, py), tolerance = 1e-9, info = x)
  }
  for (x in c(-40, -200, 40)) {
    tail <- probe$scalar_taylor("log_pnorm", x, 1, c(0, 1), TRUE)
    expect_equal(tail$y[1], pnorm(x, log.p = TRUE), tolerance = 1e-14, info = x)
    # the slope is the inverse Mills ratio, about -x far in the lower tail
    expect_equal(tail$y[2], exp(dnorm(x, log = TRUE) - pnorm(x, log.p = TRUE)),
                 tolerance = 1e-12, info = x)
  }
})

test_that("the Tweedie series and its derivatives to third order match a direct sum", {
  skip_if_not_installed("numDeriv")
  # the probe's line: a = 1.5 + 0.25 z
  a_of <- function(z) 1.5 + 0.25 * z
  j <- 1:2000
  log_terms <- function(z) j * z - lgamma(j + 1) - lgamma(j * a_of(z))
  log_w <- function(z) { l <- log_terms(z); m <- max(l); m + log(sum(exp(l - m))) }
  slope <- function(z) sum(exp(log_terms(z) - log_w(z)) * (j - 0.25 * j * digamma(j * a_of(z))))
  higher <- c(0.8, -0.3, 0.5)
  py <- c(1.2, -0.7, 0.4)
  for (z in c(-2, 3, 12, 40)) {
    d <- c(log_w(z), slope(z), numDeriv::grad(slope, z), numDeriv::hessian(slope, z))
    for (at_once in c(TRUE, FALSE)) {
      res <- probe$scalar_taylor("tweedie_log_w_line", z, higher, py, at_once)
      expect_equal(res$y, compose_series(d, higher), tolerance = 1e-7, info = z)
      expect_equal(res$px, reverse_series(d, higher, py), tolerance = 1e-7, info = z)
    }
  }
})

test_that("scalar atomics report exact Jacobian and Hessian sparsity", {
  for (which in c("lgamma", "log_erfc", "log_pnorm")) {
    sp <- probe$scalar_sparsity(which)
    expect_equal(sp$jac, rbind(c(0L, 0L), c(0L, 1L)), ignore_attr = TRUE, info = which)
    expect_equal(sp$hes_for, rbind(c(0L, 0L)), ignore_attr = TRUE, info = which)
    expect_equal(sp$hes_rev, rbind(c(0L, 0L)), ignore_attr = TRUE, info = which)
  }
})

full_q <- function(p, i, x, n) {
  if (n == 0) return(matrix(0, 0, 0))
  as.matrix(Matrix::sparseMatrix(i = i, p = p, x = x, dims = c(n, n), index1 = FALSE,
                                 symmetric = TRUE))
}

pattern_pairs <- function(Q) {
  nz <- which(Q != 0, arr.ind = TRUE) - 1L
  nz[order(nz[, 1], nz[, 2]), , drop = FALSE]
}

test_that("quadform values, Taylor coefficients, adjoints and Hessian match x'Qx", {
  cases <- list(
    diagonal = list(p = 0:3, i = 0:2, x = c(1, 2, 3)),
    general = list(p = c(0L, 1L, 3L, 5L), i = c(0L, 0L, 1L, 1L, 2L), x = c(2, 0.5, 3, -0.7, 1)),
    off_diagonal_only = list(p = c(0L, 0L, 1L, 1L), i = 0L, x = 1.5)
  )
  x0 <- c(0.4, -1.2, 0.9)
  x1 <- c(0.3, 0.8, -0.5)
  x2 <- c(-0.6, 0.1, 0.7)
  py <- c(0.7, -1.3, 0.5)
  for (name in names(cases)) {
    case <- cases[[name]]
    Q <- full_q(case$p, case$i, case$x, 3)
    id <- probe$quadform_register(case$p, case$i, case$x, 3L)
    res <- probe$quadform_eval(id, x0, x1, x2, py)
    y <- c(drop(x0 %*% Q %*% x0), drop(2 * x0 %*% Q %*% x1),
           drop(2 * x0 %*% Q %*% x2 + x1 %*% Q %*% x1))
    expect_equal(res$y_once, y, tolerance = 1e-14, info = name)
    expect_equal(res$y_steps, y, tolerance = 1e-14, info = name)
    xs <- list(x0, x1, x2)
    px <- sapply(0:2, function(j) {
      s <- Reduce(`+`, lapply(0:(2 - j), function(k) py[j + k + 1] * xs[[k + 1]]))
      drop(2 * Q %*% s)
    })
    expect_equal(res$px, as.vector(t(px)), tolerance = 1e-14, info = name)
    expect_equal(matrix(res$hessian, 3), 2 * Q, tolerance = 1e-14, info = name)
    used <- which(rowSums(Q != 0) > 0) - 1L
    expect_equal(res$jac, cbind(0L, used), ignore_attr = TRUE, info = name)
    expect_equal(res$hes_for, pattern_pairs(Q), ignore_attr = TRUE, info = name)
    expect_equal(res$hes_rev, pattern_pairs(Q), ignore_attr = TRUE, info = name)
  }
  # diagonal (1, 2, 3) at x = 1: value 6, first-order coefficient 2 along e1
  id <- probe$quadform_register_diagonal(c(1, 2, 3))
  res <- probe$quadform_eval(id, c(1, 1, 1), c(1, 0, 0), c(0, 0, 0), c(1, 0, 0))
  expect_equal(res$y_once[1:2], c(6, 2))
  # an off-diagonal entry a at (0, 1) contributes 2 a x0 x1
  id <- probe$quadform_register(c(0L, 0L, 1L), 0L, 1.5, 2L)
  expect_equal(probe$quadform_value(id, c(2, 3)), 2 * 1.5 * 2 * 3)
})

test_that("quadform arguments untouched by Q stay out of types, dependencies and patterns", {
  id <- probe$quadform_register(c(0L, 0L, 1L, 1L), 0L, 1.5, 3L)  # only (0, 1)
  expect_false(probe$quadform_result_is_variable(id, 3L, 2L))
  expect_true(probe$quadform_result_is_variable(id, 3L, 0L))
  expect_true(probe$quadform_result_is_variable(id, 3L, c(1L, 2L)))
  opt <- probe$quadform_optimize(id, c(0.1, -0.2, 0.3))
  expect_lt(opt$after, opt$before)  # exp(z[3]) feeds nothing and is dropped
  expect_equal(opt$grad_after, opt$grad_before)
  expect_equal(opt$grad_before[3], 0)
})

test_that("quadform registration validates the matrix and numbers payloads in order", {
  bad <- list(
    list(p = c(0L, 1L), i = c(0L, 0L), x = 1, n = 1L, msg = "quadform: CSC i and x length mismatch"),
    list(p = c(0L, 1L), i = 0L, x = 1, n = 2L, msg = "quadform: CSC p length must be n + 1"),
    list(p = c(0L, 2L, 3L), i = c(0L, 1L, 1L), x = c(1, 2, 3), n = 2L,
         msg = "quadform: expected upper-triangle CSC (row <= col); got row=1 col=0"),
    list(p = c(0L, 1L, 5L), i = c(0L, 1L), x = c(1, 2), n = 2L,
         msg = "quadform: CSC p must start at 0 and end at length(i) (2)"),
    list(p = c(0L, 2L, 1L), i = 0L, x = 1, n = 2L, msg = "quadform: CSC p must be non-decreasing (column 1)"),
    list(p = c(0L, 1L), i = -1L, x = 1, n = 1L, msg = "quadform: CSC row index -1 is negative (col=0)")
  )
  for (case in bad) {
    expect_error(probe$quadform_register(case$p, case$i, case$x, case$n), case$msg, fixed = TRUE)
  }
  first <- probe$quadform_register(0L, integer(0), numeric(0), 0L)  # n = 0
  expect_equal(probe$quadform_value(first, numeric(0)), 0)
  id <- probe$quadform_call_id(first)
  expect_equal(probe$quadform_call_id(probe$quadform_register_diagonal(numeric(0))), id + 1L)
  expect_equal(probe$quadform_call_id(probe$quadform_register_diagonal(2)), id + 2L)
  # A payload takes as many arguments as its matrix has columns.
  expect_error(probe$quadform_value(first, 1), "the payload takes 0 arguments, not 1",
               fixed = TRUE)
})

test_that("quadform callbacks refuse unsupported orders, unknown ids and short inputs", {
  id <- probe$quadform_register_diagonal(c(1, 2))
  expect_equal(probe$quadform_callbacks(id),
               c(forward_order_2 = TRUE, forward_order_3 = FALSE, forward_short_x = FALSE,
                 forward_unknown_id = FALSE, reverse_order_3 = FALSE, reverse_short_py = FALSE,
                 for_type_wrong_n = FALSE))
})
