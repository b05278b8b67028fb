# Observation densities whose units carry several linear predictors (the
# response's, an optional zero process's and the dispersion's): each unit's
# log density against R's own distribution functions (and the tweedie
# package's) across the range, far tails included; zero processes; weights;
# derivatives against numerical differentiation; response and layout errors.

# One unit per row of `cases`, every linear predictor a parameter of its
# own, so each case is exact: rows (response, [zero process], [dispersion]).
unit_pack <- function(density, cases, dispersion, zero = FALSE, n_theta = 0L,
                      transformed = TRUE) {
  n <- nrow(cases)
  rows <- 1L + zero + dispersion
  y <- as.vector(rbind(cases$y, matrix(0, rows - 1L, n)))
  w <- if (is.null(cases$w)) NULL else as.vector(rbind(cases$w, matrix(1, rows - 1L, n)))
  dd <- density_data(y, X = diag(rows * n), weights = w, n_theta = n_theta,
                     theta_map = if (n_theta) 1L,
                     strata = if (rows > 1L) rep(seq_len(n), each = rows),
                     density = density)
  tessivorn::obs_pack(dd, pack_config(transform_theta = transformed))
}

unit_par <- function(cases, dispersion, zero = FALSE, theta = numeric()) {
  c(as.vector(rbind(cases$eta, if (zero) cases$zeta, if (dispersion) cases$s)), theta)
}

pexp_log <- function(eta, lower) stats::pexp(1, exp(eta), lower.tail = lower, log.p = TRUE)

# density -> dispersion row?, hyper-parameter (internal scale), log f(y) in R
# (weights w are trials for the binomial types, multipliers otherwise;
# binomial coefficients left out, as the front end adds them), and
# cases reaching into the tails.
unit_specs <- list(
  gamma_obs = list(
    dispersion = TRUE,
    ref = function(d, th) d$w * dgamma(d$y, shape = exp(-2 * d$s), scale = exp(d$eta + 2 * d$s), log = TRUE),
    cases = data.frame(y = c(1.3, 0.002, 250, 1e-8, 3, 40),
                       eta = c(0.2, -3, 0, 2, -20, 3.5),
                       s = c(-0.5, 0.4, -1, 1.5, 0, -3), w = c(1, 1, 2.5, 1, 1, 1))),
  lognormal_obs = list(
    dispersion = TRUE,
    ref = function(d, th) {
      v <- log1p(exp(2 * (d$s - d$eta)))
      d$w * dlnorm(d$y, d$eta - v / 2, sqrt(v), log = TRUE)
    },
    cases = data.frame(y = c(1.3, 0.002, 1e4, 2e-9, 3, 0.7),
                       eta = c(0.2, -3, 0, 2, -2, 8),
                       s = c(-0.5, -2, -1, 1.5, 0, 5), w = c(1, 1, 1, 0.5, 1, 1))),
  beta_obs = list(
    dispersion = TRUE,
    ref = function(d, th) d$w * dbeta(d$y, plogis(d$eta) * exp(d$s), plogis(-d$eta) * exp(d$s),
                                      log = TRUE),
    cases = data.frame(y = c(0.3, 1e-10, 0.999999, 0.5, 0.02, 0.97),
                       eta = c(0.2, -25, 12, 0, -4, 30),
                       s = c(1, 0.5, 3, 8, -2, 2), w = c(1, 1, 1, 1, 3, 1))),
  betabinomial_obs = list(
    dispersion = TRUE,
    ref = function(d, th) {
      a <- plogis(d$eta) * exp(d$s)
      b <- plogis(-d$eta) * exp(d$s)
      # without the binomial coefficient, as the binomial density
      lbeta(d$y + a, d$w - d$y + b) - lbeta(a, b)
    },
    cases = data.frame(y = c(3, 0, 10, 1, 250, 0),
                       eta = c(0.2, -3, 1, -20, 0.5, 25),
                       s = c(1, -1, 4, 0.5, 12, 2), w = c(10, 10, 10, 1, 500, 30))),
  tweedie_obs = list(
    dispersion = TRUE, theta = qlogis(1.6 - 1),
    peer = "tweedie",
    ref = function(d, th) {
      p <- 1 + plogis(th)
      d$w * log(tweedie::dtweedie(d$y, power = p, mu = exp(d$eta), phi = exp(d$s)))
    },
    cases = data.frame(y = c(0, 0.4, 3, 25, 0.01, 60, 0),
                       eta = c(0.1, 0.5, -1, 1, 2, 0, 4),
                       s = c(0, -1, 0.5, -2, 1, -0.5, 0.5), w = c(1, 1, 1, 1, 1, 2, 1))),
  genpois_obs = list(
    dispersion = TRUE,
    ref = function(d, th) {
      theta <- exp(d$eta) / sqrt(exp(d$s))
      lambda <- 1 - 1 / sqrt(exp(d$s))
      d$w * (log(theta) + (d$y - 1) * log(theta + lambda * d$y) - theta - lambda * d$y -
               lfactorial(d$y))
    },
    cases = data.frame(y = c(0, 3, 17, 1, 0, 120),
                       eta = c(0.2, 1, 1.5, -4, 3, 2),
                       s = c(0.5, -0.4, 1.2, 0, 2, 1), w = c(1, 1, 2, 1, 1, 1))),
  nbinom1_obs = list(
    dispersion = TRUE,
    ref = function(d, th) d$w * dnbinom(d$y, size = exp(d$eta - d$s), mu = exp(d$eta), log = TRUE),
    cases = data.frame(y = c(0, 3, 200, 1, 0, 9),
                       eta = c(0.2, 1, 1.5, -12, 6, 2),
                       s = c(0.5, -3, 1.2, 0, 2, 8), w = c(1, 1, 2, 1, 1, 1))),
  nbinom2_obs = list(
    dispersion = TRUE,
    ref = function(d, th) d$w * dnbinom(d$y, size = exp(d$s), mu = exp(d$eta), log = TRUE),
    cases = data.frame(y = c(0, 3, 200, 1, 0, 9),
                       eta = c(0.2, 1, 1.5, -12, 6, 2),
                       s = c(0.5, -3, 1.2, 0, 2, 12), w = c(1, 1, 2, 1, 1, 1))),
  truncated_nbinom2_obs = list(
    dispersion = TRUE,
    ref = function(d, th) d$w * (dnbinom(d$y, size = exp(d$s), mu = exp(d$eta), log = TRUE) -
                                   pnbinom(0, size = exp(d$s), mu = exp(d$eta),
                                           lower.tail = FALSE, log.p = TRUE)),
    cases = data.frame(y = c(1, 3, 200, 1, 2, 9),
                       eta = c(0.2, 1, 1.5, -12, 6, -1),
                       s = c(0.5, -3, 1.2, 0, 2, 12), w = c(1, 1, 2, 1, 1, 1))),
  student_t_obs = list(
    dispersion = TRUE, theta = log(4.5),
    ref = function(d, th) d$w * (dt((d$y - d$eta) / exp(d$s), df = exp(th), log = TRUE) - d$s),
    cases = data.frame(y = c(0.3, -2, 1e4, 5, 0),
                       eta = c(0.2, 1, 0, 5, -300),
                       s = c(0.5, -3, 1.2, 0, 2), w = c(1, 1, 2, 1, 1))),
  truncated_poisson_obs = list(
    dispersion = FALSE,
    ref = function(d, th) d$w * (dpois(d$y, exp(d$eta), log = TRUE) -
                                   ppois(0, exp(d$eta), lower.tail = FALSE, log.p = TRUE)),
    cases = data.frame(y = c(1, 3, 200, 1, 2), eta = c(0.2, 1, 5, -30, 3),
                       w = c(1, 1, 2, 1, 1))),
  binomial_probit_obs = list(
    dispersion = FALSE,
    ref = function(d, th) d$y * pnorm(d$eta, log.p = TRUE) +
      (d$w - d$y) * pnorm(d$eta, lower.tail = FALSE, log.p = TRUE),
    cases = data.frame(y = c(1, 3, 0, 5, 2, 1), eta = c(0.2, -1, -40, 38, 0, 9),
                       w = c(1, 10, 4, 5, 2, 3))),
  binomial_cloglog_obs = list(
    dispersion = FALSE,
    ref = function(d, th) d$y * pexp_log(d$eta, TRUE) + (d$w - d$y) * pexp_log(d$eta, FALSE),
    cases = data.frame(y = c(1, 3, 0, 5, 2, 1), eta = c(0.2, -1, -40, 4, 0, -30),
                       w = c(1, 10, 4, 5, 2, 3)))
)

# The specs whose reference needs a package that is not installed are left out.
available_specs <- function() {
  Filter(function(spec) is.null(spec$peer) || requireNamespace(spec$peer, quietly = TRUE),
         unit_specs)
}

test_that("unit densities equal R's distribution functions across their range", {
  specs <- available_specs()
  for (density in names(specs)) {
    spec <- specs[[density]]
    theta <- spec$theta %||% numeric()
    ref <- spec$ref(spec$cases, theta)
    for (k in seq_len(nrow(spec$cases))) {
      case <- spec$cases[k, ]
      pk <- unit_pack(density, case, spec$dispersion, n_theta = length(theta))
      value <- joint_log_dens(pk, unit_par(case, spec$dispersion, theta = theta))
      expect_lt(abs(value - ref[k]), 1e-10 * max(1, abs(ref[k])),
                label = sprintf("%s case %d: %.15g vs %.15g", density, k, value, ref[k]))
    }
  }
})

test_that("unit densities' gradients and Hessians match numerical derivatives", {
  skip_if_not_installed("numDeriv")
  specs <- available_specs()
  for (density in names(specs)) {
    spec <- specs[[density]]
    theta <- spec$theta %||% numeric()
    # moderate cases: the numerical derivatives need finite neighbours
    cases <- spec$cases[1:3, ]
    pk <- unit_pack(density, cases, spec$dispersion, n_theta = length(theta))
    x <- unit_par(cases, spec$dispersion, theta = theta)
    closed <- function(z) {
      rows <- 1L + spec$dispersion
      m <- matrix(z[seq_len(rows * nrow(cases))], rows)
      d <- cases
      d$eta <- m[1L, ]
      if (spec$dispersion) d$s <- m[2L, ]
      sum(spec$ref(d, z[-seq_len(rows * nrow(cases))]))
    }
    expect_equal(joint_log_dens_grad(pk, x), numDeriv::grad(closed, x), tolerance = 1e-6,
                 info = density)
    h_num <- numDeriv::jacobian(function(z) joint_log_dens_grad(pk, z), x)
    expect_equal(as.matrix(joint_log_dens_hessian(pk, x)), h_num, tolerance = 1e-6,
                 ignore_attr = TRUE, info = density)
  }
})

test_that("units reading one dispersion predictor give the per-unit density and derivatives", {
  skip_if_not_installed("numDeriv")
  # one dispersion column read by every unit (as dispformula = ~1 makes),
  # with coefficient 1 throughout (one shape for all) or varying (not shared)
  d <- unit_specs$gamma_obs$cases[c(1, 2, 3, 5), ]
  n <- nrow(d)
  for (coefficient in list(rep(1, n), c(1, 2, 1, 0.5))) {
    X <- matrix(0, 2L * n, n + 1L)
    X[cbind(2L * seq_len(n) - 1L, seq_len(n))] <- 1
    X[cbind(2L * seq_len(n), n + 1L)] <- coefficient
    dd <- density_data(as.vector(rbind(d$y, 0)), X = X, weights = as.vector(rbind(d$w, 1)),
                       strata = rep(seq_len(n), each = 2L), density = "gamma_obs")
    pk <- tessivorn::obs_pack(dd, pack_config())
    closed <- function(z) {
      e <- d
      e$eta <- z[seq_len(n)]
      e$s <- coefficient * z[n + 1L]
      sum(unit_specs$gamma_obs$ref(e, numeric()))
    }
    x <- c(d$eta, -0.3)
    info <- paste(coefficient, collapse = " ")
    expect_equal(joint_log_dens(pk, x), closed(x), tolerance = 1e-12, info = info)
    expect_equal(joint_log_dens_grad(pk, x), numDeriv::grad(closed, x), tolerance = 1e-6,
                 info = info)
    expect_equal(as.matrix(joint_log_dens_hessian(pk, x)), numDeriv::hessian(closed, x),
                 tolerance = 1e-6, ignore_attr = TRUE, info = info)
  }
})

test_that("Tweedie and t densities hold across their shape parameter and far tails", {
  # one unit per case, the shape parameter on the estimation scale
  shaped <- function(density, cases, psi) {
    vapply(seq_len(nrow(cases)), function(k) {
      pk <- unit_pack(density, cases[k, ], TRUE, n_theta = 1L)
      joint_log_dens(pk, unit_par(cases[k, ], TRUE, theta = psi[k]))
    }, numeric(1))
  }
  tw <- expand.grid(p = c(1.01, 1.1, 1.5, 1.9, 1.99), y = c(0, 1e-8, 1e-3, 0.5, 5, 80, 1e3),
                    eta = c(-3, 0, 3), s = c(-2, 0, 2))
  t <- expand.grid(df = c(0.3, 1, 4, 50, 1e4), y = c(0, 0.5, 30, 1e6), eta = c(-2, 0, 2),
                   s = c(-3, 0, 3))
  checks <- list(
    list(density = "tweedie_obs", cases = tw, psi = qlogis(tw$p - 1),
         # (at 0 the closed form -mu^(2 - p) / (phi (2 - p)): dtweedie loses
         # digits there as p nears 2)
         ref = function(d) ifelse(d$y == 0, -exp((2 - d$p) * d$eta - d$s) / (2 - d$p),
                                  log(mapply(function(y, p, eta, s)
                                    tweedie::dtweedie(y, power = p, mu = exp(eta), phi = exp(s)),
                                    d$y, d$p, d$eta, d$s))),
         peer = "tweedie"),
    list(density = "student_t_obs", cases = t, psi = log(t$df),
         ref = function(d) dt((d$y - d$eta) / exp(d$s), df = d$df, log = TRUE) - d$s))
  for (check in checks) {
    if (!is.null(check$peer) && !requireNamespace(check$peer, quietly = TRUE)) next
    check$ref <- check$ref(check$cases)
    ours <- shaped(check$density, check$cases, check$psi)
    # beyond the reference's range (it underflows to 0) the log density stays finite
    expect_true(all(is.finite(ours)), info = check$density)
    known <- is.finite(check$ref)
    expect_gt(sum(known), 0.7 * length(known))
    expect_lt(max(abs(ours - check$ref)[known] / pmax(1, abs(check$ref[known]))), 1e-9,
              label = check$density)
  }
})

test_that("hyper-parameters on their natural scale give the same densities", {
  cases <- list(tweedie_obs = 1.6, student_t_obs = 4.5)
  for (density in names(cases)) {
    spec <- unit_specs[[density]]
    d <- spec$cases[2:4, ]
    internal <- unit_pack(density, d, TRUE, n_theta = 1L)
    natural <- unit_pack(density, d, TRUE, n_theta = 1L, transformed = FALSE)
    expect_equal(joint_log_dens(natural, unit_par(d, TRUE, theta = cases[[density]])),
                 joint_log_dens(internal, unit_par(d, TRUE, theta = spec$theta)),
                 tolerance = 1e-12, info = density)
  }
})

test_that("a zero-inflation row makes a mixture, or a hurdle where f has no zero", {
  hurdle <- function(log_f) function(d) ifelse(d$y == 0, plogis(d$zeta, log.p = TRUE),
                                               plogis(d$zeta, lower.tail = FALSE, log.p = TRUE) +
                                                 log_f(d))
  mixture <- function(log_f) function(d) zi_log_prob(d$y, d$zeta, log_f(d))
  zero_cases <- list(
    truncated_poisson_obs = list(dispersion = FALSE, ref = hurdle(function(d)
      dpois(d$y, exp(d$eta), log = TRUE) - ppois(0, exp(d$eta), lower.tail = FALSE, log.p = TRUE))),
    truncated_nbinom2_obs = list(dispersion = TRUE, ref = hurdle(function(d)
      dnbinom(d$y, size = exp(d$s), mu = exp(d$eta), log = TRUE) -
        pnbinom(0, size = exp(d$s), mu = exp(d$eta), lower.tail = FALSE, log.p = TRUE))),
    gamma_obs = list(dispersion = TRUE, ref = hurdle(function(d)
      dgamma(d$y, shape = exp(-2 * d$s), scale = exp(d$eta + 2 * d$s), log = TRUE))),
    nbinom2_obs = list(dispersion = TRUE, ref = mixture(function(d)
      dnbinom(d$y, size = exp(d$s), mu = exp(d$eta), log = TRUE))),
    genpois_obs = list(dispersion = TRUE, ref = mixture(function(d)
      unit_specs$genpois_obs$ref(cbind(d, w = 1), numeric())))
  )
  d <- data.frame(y = c(0, 0, 4, 2, 0), eta = c(0.3, 9, 1, -2, -25),
                  zeta = c(0, -35, 2, 35, -1), s = c(0.2, -1, 0.5, 1, 0))
  for (density in names(zero_cases)) {
    zc <- zero_cases[[density]]
    pk <- unit_pack(density, d, zc$dispersion, zero = TRUE)
    expect_equal(joint_log_dens(pk, unit_par(d, zc$dispersion, zero = TRUE)), sum(zc$ref(d)),
                 tolerance = 1e-12, info = density)
  }
})

test_that("Poisson prior weights multiply each observation's log probability", {
  y <- c(0, 3, 7, 1)
  w <- c(1, 2.5, 0.5, 3)
  pk <- tessivorn::obs_pack(density_data(y, X = diag(4), weights = w, density = "poisson_obs"),
                            pack_config())
  eta <- c(0.1, 1, 2, -1)
  expect_equal(joint_log_dens(pk, eta), sum(w * dpois(y, exp(eta), log = TRUE)),
               tolerance = 1e-12)
})

test_that("responses outside a density's support and units without their rows are errors", {
  d <- data.frame(y = 1, eta = 0, s = 0)
  cases <- list(
    list(density = "gamma_obs", y = 0, msg = "gamma_obs: y[1] = 0 must be positive"),
    list(density = "beta_obs", y = 1, msg = "beta_obs: y[1] = 1 is outside (0, 1)"),
    list(density = "nbinom1_obs", y = 2.5, msg = "nbinom1_obs: y[1] = 2.5 must be a whole number >= 0"),
    list(density = "truncated_nbinom2_obs", y = 0,
         msg = "truncated_nbinom2_obs: y[1] = 0 must be a whole number >= 1"),
    list(density = "betabinomial_obs", y = 4, w = 3,
         msg = "betabinomial_obs: y[1] = 4 successes of 3 trials"))
  for (case in cases) {
    d$y <- case$y
    d$w <- case$w %||% 1
    expect_error(unit_pack(case$density, d, TRUE), case$msg, fixed = TRUE,
                 info = case$density)
  }
  expect_error(density_data(c(1, 2), X = diag(2), density = "gamma_obs"),
               'density "gamma_obs" needs strata', fixed = TRUE)
  expect_error(density_data(c(1, 0, 0, 2, 0), X = diag(5), strata = c(1, 1, 1, 2, 2),
                            density = "nbinom2_obs"),
               "needs strata of 2 or 3 rows (response, zero-inflation, dispersion); stratum 2 has 2",
               fixed = TRUE)
  expect_error(density_data(c(1, 0, 0, 0), X = diag(4), strata = c(1, 1, 1, 1),
                            density = "truncated_poisson_obs"),
               "needs strata of 1 or 2 rows (response, zero-inflation); stratum 1 has 4",
               fixed = TRUE)
})
