# The outer optimiser: Newton polishing judged by the gradient where the
# log likelihood's value cannot resolve the step, and hyper-parameters with
# bounds (box constraints of the search, a probe of the bound the estimate
# tends to, convergence and covariance at an active bound).

# An evaluator of L(p) = -(p - m)' A (p - m) / 2 whose value at points
# other than `p0` is off by `noise` (as inner optimisations from different
# starts give it).
quadratic_evaluator <- function(A, m, p0, noise) {
  list(at = function(p) list(par = p, gradient = -drop(A %*% (p - m)),
                              value = -0.5 * sum((p - m) * (A %*% (p - m))) +
                                if (identical(p, p0)) 0 else noise))
}

test_that("Newton polishing accepts steps the value cannot resolve, not real losses", {
  ns <- asNamespace("tessivorn")
  A <- matrix(c(4e3, 1e3, 1e3, 2e4), 2L)
  m <- c(0.3, -0.7)
  p0 <- m + c(2e-7, -1e-7)
  best <- quadratic_evaluator(A, m, p0, 0)$at(p0)
  best$value <- best$value + 7910  # a log likelihood of the size of a large fit's
  box <- list(lower = c(-Inf, -Inf), upper = c(Inf, Inf))
  control <- list(newton_steps = 3L, grad_tol = 1e-3)
  cases <- list(
    list(noise = -2.5e-6, H = -A, moves = TRUE),   # below the value's resolution
    list(noise = -1e-2, H = -A, moves = FALSE),    # a real loss
    list(noise = 0, H = -A / 20, moves = FALSE))   # a step that raises the gradient
  for (case in cases) {
    ev <- quadratic_evaluator(A, m, p0, case$noise + 7910)
    polished <- ns$newton_polish(ev, best, case$H, control, box)
    label <- sprintf("noise %g, H / %g", case$noise, A[1L] / -case$H[1L])
    if (case$moves) {
      expect_equal(polished$par, m, tolerance = 1e-12, label = label)
    } else {
      expect_identical(polished$par, p0, label = label)
    }
  }
  # a coordinate at its bound with the gradient pointing out stays there
  box$upper[2L] <- m[2L] - 0.1
  at_bound <- c(m[1L] + 1e-6, box$upper[2L])
  ev <- quadratic_evaluator(A, m, at_bound, 7910)
  start <- ev$at(at_bound)
  polished <- ns$newton_polish(ev, start, -A, control, box)
  expect_identical(polished$par[2L], box$upper[2L])
  expect_lt(abs(polished$gradient[1L]), abs(start$gradient[1L]) * 1e-6)
})

test_that("the bound is probed on an approach to a supremum, not to an optimum inside", {
  ns <- asNamespace("tessivorn")
  box <- list(lower = -12, upper = 12)
  steps <- 0:7
  cases <- list(
    # the log likelihood rises ever more slowly towards the bound
    list(name = "supremum at the bound", par = steps, gradient = exp(-steps), probes = 1L),
    # a search converging on an optimum at 1: gradient and steps shrink
    # together (the probe sent a space-time spde fit to a worse optimum at
    # the time correlation's bound)
    list(name = "optimum inside", par = 1 - 0.5^steps, gradient = 2 * 0.5^steps, probes = 0L),
    list(name = "gradient keeping its size", par = steps, gradient = rep(1, 8), probes = 0L))
  for (case in cases) {
    probed <- 0L
    probe <- ns$bound_probe(box, function(p) {
      probed <<- probed + 1L
      list(par = p, value = -Inf, gradient = 0)
    })
    for (k in seq_along(case$par))
      probe$check(list(par = case$par[k], gradient = case$gradient[k], value = k))
    expect_identical(probed, case$probes, info = case$name)
  }
})

test_that("bounded coordinates are searched within their box, each on its own scale", {
  ns <- asNamespace("tessivorn")
  # full x = origin + T p: x3 = p2 bounded in [-12, 12]; x4 = 2 p3 bounded
  # in [-1, 3]; x1 = p1 + p2 bounded (a combination: left to the evaluator)
  T <- rbind(c(1, 1, 0), c(1, 0, 0), c(0, 1, 0), c(0, 0, 2))
  coords <- list(start = c(0.5, 1, 0.25), origin = numeric(4), T = T)
  bounds <- list(lower = c(-5, -Inf, -12, -1), upper = c(5, Inf, 12, 3))
  box <- ns$coordinate_box(coords, bounds)
  expect_equal(box$lower, c(-Inf, -12, -0.5))
  expect_equal(box$upper, c(Inf, 12, 1.5))
  H <- -matrix(c(10, 3, 2, 3, 8, 1, 2, 1, 6), 3L)
  scaling <- ns$search_scaling(H, coords$start, box)
  q <- c(0.3, -0.2, 0.1)
  p <- scaling$to_par(q)
  expect_equal(scaling$to_q(p), q, tolerance = 1e-12)
  for (k in 1:3) {
    moved <- q
    moved[k] <- moved[k] + 1
    changed <- which(abs(scaling$to_par(moved) - p) > 1e-12)
    # the unbounded coordinate moves with its own q only through R's columns;
    # each bounded one moves with its own q alone
    if (k > 1L) expect_identical(changed[changed > 1L], k, label = paste("q", k))
  }
  # the box of q maps onto the box of p, and to_par keeps inside it
  ends <- function(q) c(0, q[2:3])
  expect_equal(scaling$to_par(ends(scaling$upper))[2:3], box$upper[2:3])
  expect_equal(scaling$to_par(ends(scaling$lower))[2:3], box$lower[2:3])
  expect_equal(scaling$to_par(ends(scaling$upper + 1))[2:3], box$upper[2:3])
  # the gradient in q is M' g: a directional derivative of the same function
  g <- c(1, -2, 0.5)
  expect_equal(sum(scaling$gradient(g) * q), sum(g * (p - coords$start)), tolerance = 1e-12)
})

test_that("a bym2 fit whose mixing tends to 1 stops at the bound, converged, and says so", {
  set.seed(5)
  rows <- 8
  cols <- 15
  side <- function(n) Matrix::bandSparse(n, k = 1, symmetric = TRUE)
  grid <- as(kronecker(side(cols), Matrix::Diagonal(rows)) +
               kronecker(Matrix::Diagonal(cols), side(rows)), "generalMatrix")
  cells <- expand.grid(r = seq_len(rows), c = seq_len(cols))
  d <- data.frame(region = seq_len(rows * cols), x = rnorm(rows * cols))
  smooth <- sin(cells$r / 3) + cos(cells$c / 4)
  d$y <- rpois(nrow(d), exp(1 + 0.2 * d$x + 0.5 * smooth / sd(smooth)))
  expect_message(fit <- tessivorn(y ~ x + bym2(region, grid), data = d, family = poisson),
                 "boundary fit: bym2(region, grid).logitphi is estimated at its upper bound 12",
                 fixed = TRUE)
  expect_equal(fit$hyper[["bym2(region, grid).logitphi"]], 12)
  expect_identical(fit$at_bound$parameter, "bym2(region, grid).logitphi")
  expect_equal(fit$optimizer$convergence, 0L)
  # the search jumps to the bound instead of creeping up to it (it took
  # more than 40 evaluations)
  expect_lt(fit$evaluations, 30L)
  # the other parameters' standard errors are those with the mixing held
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
  # a refit starts at the bound and stays there without a warning
  again <- suppressMessages(refit(fit, d$y))
  expect_equal(again$hyper[[1]], 12)
  expect_equal(as.numeric(logLik(again)), as.numeric(logLik(fit)), tolerance = 1e-8)
})
