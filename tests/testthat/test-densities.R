# Densities recorded through the builders and evaluated at points other than
# the taping point, against closed-form log likelihoods; derivatives against
# numerical differentiation of the closed forms and of the gradient.
# (obs_pack and combine_packs are qualified: test helpers define their own.)

ld2pi <- 0.9189385332046728  # log(2 * pi) / 2

check_derivatives <- function(pk, x, closed_form, info) {
  skip_if_not_installed("numDeriv")
  expect_equal(joint_log_dens_grad(pk, x), numDeriv::grad(closed_form, x),
               tolerance = 1e-6, info = info)
  h_num <- numDeriv::jacobian(function(z) joint_log_dens_grad(pk, z), x)
  expect_equal(as.matrix(joint_log_dens_hessian(pk, x)), h_num, tolerance = 1e-6,
               ignore_attr = TRUE, info = info)
}

# Log standard deviation and hyper-parameter value for both scales.
scale_value <- function(sd, transformed) if (transformed) log(sd) else sd

# Two fixed effects, three random intercepts, one or two hyper-parameters.
obs_fixture <- function() {
  g <- factor(c(1, 1, 2, 2, 3, 3, 3))
  list(X = cbind(1, c(0.5, -1, 0.2, 1.5, -0.3, 0.8, -1.1)),
       A = Matrix::sparse.model.matrix(~ 0 + g),
       beta = c(0.3, -0.2), gamma = c(0.1, -0.4, 0.25))
}

test_that("observation densities with their parameter densities give the closed-form likelihoods", {
  f <- obs_fixture()
  eta_of <- function(x) as.vector(f$X %*% x[1:2] + as.matrix(f$A) %*% x[3:5])
  strata <- c(1, 1, 1, 2, 2, 3, 3)
  dm_loglik <- function(y, eta, phi) {
    sum(vapply(split(seq_along(y), strata), function(s) {
      p <- exp(eta[s]) / sum(exp(eta[s]))
      n <- sum(y[s])
      lgamma(1 / phi) - lgamma(n + 1 / phi) + sum(lgamma(y[s] + p / phi) - lgamma(p / phi)) +
        lfactorial(n) - sum(lfactorial(y[s]))
    }, numeric(1)))
  }
  cases <- list(
    list(density = "poisson_obs", y = c(2, 0, 5, 1, 3, 0, 7), offset = 0.4,
         loglik = function(y, eta, sd) sum(dpois(y, exp(eta + 0.4), log = TRUE))),
    list(density = "poisson_obs", y = c(2, 0, 5, 1, 3, 0, 7), offset = seq(-0.3, 0.3, by = 0.1),
         loglik = function(y, eta, sd) sum(dpois(y, exp(eta + seq(-0.3, 0.3, by = 0.1)), log = TRUE))),
    list(density = "binomial_obs", y = c(1, 3, 0, 2, 4, 1, 0), weights = c(2, 5, 1, 3, 4, 1, 2),
         loglik = function(y, eta, sd) {
           w <- c(2, 5, 1, 3, 4, 1, 2)
           sum(dbinom(y, w, plogis(eta), log = TRUE) - lchoose(w, y))
         }),
    list(density = "gaussian_obs", extra = "gaussian_extra", y = c(0.3, -1.2, 2.5, 0.1, 0.9, -0.4, 1.7),
         loglik = function(y, eta, sd) sum(dnorm(y, eta, sd, log = TRUE))),
    list(density = "nbinom_obs", extra = "nbinom_extra", y = c(2, 0, 5, 1, 13, 0, 7),
         loglik = function(y, eta, sd) sum(dnbinom(y, size = 1 / sd^2, mu = exp(eta), log = TRUE))),
    list(density = "dirichlet_multinomial", extra = "dirichlet_multinomial_extra",
         y = c(0, 3, 1, 2, 2, 0, 4), strata = strata,
         loglik = function(y, eta, sd) dm_loglik(y, eta, sd^2)),
    # counts beyond the term-by-term sum (taken as log-gamma differences):
    # both sides lose digits in log-gamma values near 1e4
    list(density = "dirichlet_multinomial", extra = "dirichlet_multinomial_extra",
         y = c(0, 150, 1, 2, 2e3, 0, 400), strata = strata, tolerance = 1e-10,
         loglik = function(y, eta, sd) dm_loglik(y, eta, sd^2)),
    # a count of 2^31: one recorded operation per unit of count never ended;
    # differences of log-gamma values near 4e10 leave either side about 1e-5
    # from the exact value, too coarse for numerical derivatives
    list(density = "dirichlet_multinomial", extra = "dirichlet_multinomial_extra",
         y = c(0, 2^31, 1, 2, 2e3, 0, 400), strata = strata, tolerance = 1e-6,
         value_only = TRUE, loglik = function(y, eta, sd) dm_loglik(y, eta, sd^2))
  )
  x_eval <- c(f$beta, f$gamma, NA)
  for (case in cases) for (transformed in c(FALSE, TRUE)) for (compact in c(TRUE, FALSE)) {
    info <- paste(case$density, transformed, compact)
    dd <- density_data(y = case$y, X = f$X, A = f$A, weights = case$weights,
                       strata = case$strata, n_theta = 1, density = case$density)
    config <- pack_config(transform_theta = transformed, compact_tape = compact,
                          offset = case$offset)
    packs <- list(tessivorn::obs_pack(dd, config))
    if (!is.null(case$extra)) {
      dd@density <- case$extra
      packs <- c(packs, list(parameter_pack(dd, config)))
    }
    closed_form <- function(x) {
      sd <- if (transformed) exp(x[6]) else x[6]
      case$loglik(case$y, eta_of(x), sd)
    }
    x <- x_eval
    x[6] <- scale_value(0.7, transformed)
    value <- sum(vapply(packs, joint_log_dens, numeric(1), x = x))
    expect_equal(value, closed_form(x), tolerance = case$tolerance %||% 1e-12, info = info)
    if (!compact || isTRUE(case$value_only)) next
    pk <- tessivorn::combine_packs(packs)
    check_derivatives(pk, x, closed_form, info)
  }
})

test_that("random_diagonal is the sum of independent normal log densities", {
  d <- c(1, 2, 0.5)
  gamma <- c(0.4, -1.1, 0.8)
  # scale hyper-parameter = theta[2], so the transform flag is read at position 2
  dd <- density_data(n_beta = 1, n_gamma = 3, n_theta = 2, theta_map = 2, precision = d)
  for (transformed in c(FALSE, TRUE)) for (compact in c(TRUE, FALSE)) {
    info <- paste(transformed, compact)
    pk <- random_pack(dd, pack_config(transform_theta = c(FALSE, transformed),
                                      compact_tape = compact))
    closed_form <- function(x) {
      sd <- if (transformed) exp(x[6]) else x[6]
      sum(dnorm(x[2:4], 0, sd / sqrt(d), log = TRUE))
    }
    x <- c(5, gamma, 9, scale_value(1.6, transformed))
    expect_equal(joint_log_dens(pk, x), closed_form(x), tolerance = 1e-12, info = info)
    check_derivatives(pk, x, closed_form, info)
  }
})

test_that("random_mult is the Gaussian density of rank C and log pseudo-determinant h", {
  rw1 <- Matrix::Matrix(c(1, -1, 0, 0, -1, 2, -1, 0, 0, -1, 2, -1, 0, 0, -1, 1), 4, 4, sparse = TRUE)
  ev <- eigen(as.matrix(rw1), symmetric = TRUE)$values
  full <- Matrix::Matrix(c(2, -0.5, 0, 0, -0.5, 2, -0.5, 0, 0, -0.5, 2, 0, 0, 0, 0, 1), 4, 4, sparse = TRUE)
  cases <- list(
    rank_deficient = list(precision = list(Q = rw1, log_det = sum(log(ev[1:3])), rank = 3),
                          Q = rw1, rank = 3, log_det = sum(log(ev[1:3]))),
    defaults = list(precision = list(Q = full), Q = full, rank = 4, log_det = 0)
  )
  gamma <- c(0.4, -1.1, 0.8, 0.3)
  for (name in names(cases)) for (transformed in c(FALSE, TRUE)) for (compact in c(TRUE, FALSE)) {
    case <- cases[[name]]
    info <- paste(name, transformed, compact)
    dd <- density_data(n_beta = 1, n_gamma = 4, n_theta = 1, precision = case$precision)
    pk <- random_pack(dd, pack_config(transform_theta = transformed, compact_tape = compact))
    closed_form <- function(x) {
      L <- if (transformed) x[6] else log(x[6])
      g <- x[2:5]
      -0.5 * exp(-2 * L) * drop(g %*% as.matrix(case$Q) %*% g) - case$rank * L +
        0.5 * case$log_det - ld2pi * case$rank
    }
    x <- c(5, gamma, scale_value(0.8, transformed))
    expect_equal(joint_log_dens(pk, x), closed_form(x), tolerance = 1e-12, info = info)
    check_derivatives(pk, x, closed_form, info)
  }
  # with a full-rank Q and its log-determinant this is dmvnorm
  dd <- density_data(n_gamma = 4, n_theta = 1,
                     precision = list(Q = full, log_det = determinant(as.matrix(full))$modulus[1]))
  pk <- random_pack(dd)
  sigma <- solve(as.matrix(full)) * 1.3^2
  expect_equal(joint_log_dens(pk, c(gamma, 1.3)),
               -0.5 * drop(gamma %*% solve(sigma, gamma)) - 0.5 * determinant(sigma)$modulus[1] - 4 * ld2pi,
               tolerance = 1e-12)
})

test_that("parameter densities give their documented values", {
  gaussian4 <- density_data(y = rnorm(4), n_theta = 1, density = "gaussian_extra")
  expect_equal(joint_log_dens(parameter_pack(gaussian4), 1), -4 * ld2pi, tolerance = 1e-15)
  nb_empty <- density_data(n_theta = 1, density = "nbinom_extra")
  expect_identical(joint_log_dens(parameter_pack(nb_empty), 0.6), 0)
  prior <- density_data(y = 2, n_theta = 1, density = "exp_prior")
  expect_equal(joint_log_dens(parameter_pack(prior), 1), log(2) - 2, tolerance = 1e-15)
  # exponential density of sigma = exp(L) with the Jacobian of L -> sigma
  expect_equal(joint_log_dens(parameter_pack(prior, pack_config(transform_theta = TRUE)), log(0.3)),
               dexp(0.3, 2, log = TRUE) + log(0.3), tolerance = 1e-14)
  # counts (1, 1): log 2! - log(1 + phi); a count of 2.7 adds 2 to the total
  # but lgamma(3.7) to the factorials
  dm <- density_data(y = c(1, 1), strata = c(1, 1), n_theta = 1,
                     density = "dirichlet_multinomial_extra")
  expect_equal(joint_log_dens(parameter_pack(dm), 0.5), log(2) - log(1 + 0.25), tolerance = 1e-14)
  dm@y <- c(2.7, 1)
  expect_equal(joint_log_dens(parameter_pack(dm), 0.5),
               lgamma(4) - lgamma(3.7) - log(1 + 0.25) - log(1 + 0.5), tolerance = 1e-14)
})

# density_data objects built directly, bypassing the R constructor's checks,
# to reach the library's own validation.
dgc <- function(i = integer(0), j = integer(0), nrow, ncol) raw_dgc(i, j, nrow, ncol)
raw_data <- function(y = numeric(0), n_beta = 0, n_gamma = 0, n_theta = 0,
                     theta_map = dgc(nrow = n_theta, ncol = 0), gamma_map = dgc(nrow = n_gamma, ncol = 0),
                     XTp = dgc(nrow = 0, ncol = length(y)), ATp = dgc(nrow = 0, ncol = length(y)),
                     elgm_matrix = dgc(nrow = length(y), ncol = 0), weights = rep(1, length(y)),
                     precision = NULL, density = "") {
  methods::new("density_data", beta_map = dgc(nrow = n_beta, ncol = 0), gamma_map = gamma_map,
               theta_map = theta_map, ATp = ATp, XTp = XTp, elgm_matrix = elgm_matrix,
               y = y, weights = weights, precision = precision, density = density)
}

test_that("densities without a scale hyper-parameter stop; random effects fall back to unit SD", {
  intercept <- dgc(rep(1, 3), 1:3, nrow = 1, ncol = 3)  # XTp of an intercept, three observations
  obs <- list(y = c(1, 2, 0), n_beta = 1, XTp = intercept)
  for (density in c("gaussian_obs", "nbinom_obs", "dirichlet_multinomial")) {
    args <- c(obs, list(density = density))
    if (density == "dirichlet_multinomial") args$elgm_matrix <- dgc(1:3, c(1, 1, 1), nrow = 3, ncol = 1)
    dd <- do.call(raw_data, args)
    dd@beta_map <- dgc(1, 1, nrow = 1, ncol = 1)
    expect_error(.Call(routine("get_ad_pack_raw_obs"), dd, list(beta = 0), density),
                 sprintf("%s requires a scale hyper-parameter: theta_map has no column", density),
                 fixed = TRUE)
  }
  # one fixed effect, kept in the tape by compact_tape = FALSE
  whole <- list(beta = 0, compact_tape = FALSE)
  for (density in c("gaussian_extra", "nbinom_extra", "dirichlet_multinomial_extra", "exp_prior")) {
    dd <- raw_data(y = 1, n_beta = 1, density = density)
    expect_error(.Call(routine("get_ad_pack_raw_parameters"), dd, whole, density),
                 sprintf("%s requires a scale hyper-parameter: theta_map has no column", density),
                 fixed = TRUE)
  }
  # a theta_map column but no hyper-parameter to refer to
  dd <- raw_data(y = 1, n_beta = 1, theta_map = dgc(nrow = 0, ncol = 1), density = "gaussian_extra")
  expect_error(.Call(routine("get_ad_pack_raw_parameters"), dd, whole, "gaussian_extra"),
               "gaussian_extra: theta_map column 1 refers to no hyper-parameter of this tape (nrow(theta_map) = 0)",
               fixed = TRUE)

  identity2 <- dgc(1:2, 1:2, nrow = 2, ncol = 2)
  diag_re <- raw_data(n_gamma = 2, gamma_map = identity2, precision = c(1, 1))
  pk <- .Call(routine("create_ad_shard_random_diagonal"), diag_re, list(gamma = c(0, 0)))
  expect_equal(joint_log_dens(pk, c(1, 2)), -2.5 - 2 * ld2pi, tolerance = 1e-15)
  Q <- as_dsC_upper(Matrix::Matrix(c(2, -1, -1, 2), 2, 2, sparse = TRUE))
  mult_re <- raw_data(n_gamma = 2, gamma_map = identity2, precision = list(Q = Q))
  pk <- .Call(routine("create_ad_shard_random_mult"), mult_re, list(gamma = c(0, 0)))
  g <- c(1, 2)
  expect_equal(joint_log_dens(pk, g), -0.5 * drop(g %*% as.matrix(Q) %*% g) - 2 * ld2pi,
               tolerance = 1e-15)
})

test_that("the library's own checks of densities stop with clear errors", {
  prior <- function(y) raw_data(y = y, n_theta = 1, theta_map = dgc(1, 1, nrow = 1, ncol = 1),
                                density = "exp_prior")
  build_prior <- function(y) .Call(routine("get_ad_pack_raw_parameters"), prior(y), list(theta = 1), "exp_prior")
  expect_error(build_prior(numeric(0)), "exp_prior requires y[0] = rate", fixed = TRUE)
  for (rate in c(0, -1, NaN)) expect_error(build_prior(rate), "exp_prior rate must be positive", fixed = TRUE)

  poisson <- raw_data(y = c(1, 2, 0, 4, 1), n_beta = 1, XTp = dgc(rep(1, 5), 1:5, nrow = 1, ncol = 5),
                      density = "poisson_obs")
  poisson@beta_map <- dgc(1, 1, nrow = 1, ncol = 1)
  expect_error(.Call(routine("get_ad_pack_raw_obs"), poisson, list(beta = 0, offset = c(1, 2)), "poisson_obs"),
               "config$offset must have length 1 or length(y) (5), got 2", fixed = TRUE)
  groups <- dgc(c(1, 7), c(1, 1), nrow = 7, ncol = 1)  # observation 7 of 5
  expect_error(.Call(routine("get_ad_pack_raw_obs"), poisson, list(beta = 0, obs_groups = groups), "poisson_obs"),
               "config$obs_groups lists observation 7 but the term has 5", fixed = TRUE)

  # binomial weights of another length than y: one trial per observation
  binomial <- poisson
  binomial@y <- c(1, 0, 1, 1, 0)
  binomial@weights <- c(3, 3)
  pk <- .Call(routine("get_ad_pack_raw_obs"), binomial, list(beta = 0), "binomial_obs")
  expect_equal(joint_log_dens(pk, 0.4), sum(dbinom(binomial@y, 1, plogis(0.4), log = TRUE)),
               tolerance = 1e-14)

  dm <- raw_data(y = c(1, Inf), n_theta = 1, theta_map = dgc(1, 1, nrow = 1, ncol = 1),
                 elgm_matrix = dgc(1:2, c(1, 1), nrow = 2, ncol = 1), density = "dirichlet_multinomial_extra")
  expect_error(.Call(routine("get_ad_pack_raw_parameters"), dm, list(theta = 1), "dirichlet_multinomial_extra"),
               "dirichlet_multinomial_extra: count y[2] is not finite", fixed = TRUE)
})

test_that("random_diagonal pairs precisions with the mapped random effects and warns on a length mismatch", {
  # three gamma_map columns, the second without a random effect (A has no columns)
  gamma_map <- dgc(c(1, 3), c(1, 3), nrow = 3, ncol = 3)
  dd <- raw_data(n_gamma = 3, n_theta = 1, gamma_map = gamma_map,
                 theta_map = dgc(1, 1, nrow = 1, ncol = 1), precision = c(2, 4, 8))
  expect_warning(
    pk <- .Call(routine("create_ad_shard_random_diagonal"), dd, list(gamma = numeric(3), theta = 1)),
    "precision length (3) differs from gamma_map columns (2)", fixed = TRUE)
  x <- c(0.5, 7, -1.5, 1.2)
  # first precision with gamma[1], second with gamma[3]; two effects in the normalisation
  expect_equal(joint_log_dens(pk, x),
               dnorm(0.5, 0, 1.2 / sqrt(2), log = TRUE) + dnorm(-1.5, 0, 1.2 / sqrt(4), log = TRUE),
               tolerance = 1e-14)
})

test_that("verbose densities report their values at the taping point", {
  verbose <- pack_config(verbose = TRUE)
  prior <- density_data(y = 2, n_theta = 1, density = "exp_prior")
  expect_output(parameter_pack(prior, verbose), "exp_prior rate 2 logSd 0 contrib -1.30685\n", fixed = TRUE)
  re <- density_data(n_beta = 1, n_gamma = 2, n_theta = 1, precision = c(1, 2))
  expect_output(random_pack(re, pack_config(verbose = TRUE, theta = 2)),
                "theta index 2 logVariance 0.693147 precision 0.25\nrandom_diagonal n_gamma 2 qDet 3.22417 qpart 0\n",
                fixed = TRUE)
  rw <- density_data(n_gamma = 3, n_theta = 1,
                     precision = list(Q = crossprod(diff(diag(3))), rank = 2, log_det = 1.5))
  expect_output(random_pack(rw, verbose), "random_mult n_gamma 3 rank 2 log_det 1.5 theta index 3\n",
                fixed = TRUE)
  # strata (1, 2) and (0, 3) with equal probabilities and phi = 1
  dm <- density_data(y = c(1, 2, 0, 3), X = rep(1, 4), strata = c(1, 1, 2, 2), n_theta = 1,
                     density = "dirichlet_multinomial")
  expect_output(tessivorn::obs_pack(dm, verbose),
                "group 0 startP 0 endP 2\nstrata 0 contrib -0.980829\nstrata 1 contrib 0.628609\n result -0.352221\n",
                fixed = TRUE)
  dm@density <- "dirichlet_multinomial_extra"
  expect_output(parameter_pack(dm, verbose),
                "logDensExtra -2.48491 tauSq 1 contribLogNfact 3.58352 contribLogYkFact 2.48491 contribLog1pjTauSq 3.58352\n",
                fixed = TRUE)
})

test_that("an empty Dirichlet-multinomial stratum contributes nothing", {
  dd <- raw_data(y = c(1, 2), n_beta = 1, n_theta = 1, XTp = dgc(c(1, 1), 1:2, nrow = 1, ncol = 2),
                 theta_map = dgc(1, 1, nrow = 1, ncol = 1),
                 elgm_matrix = dgc(1:2, c(1, 1), nrow = 2, ncol = 2), density = "dirichlet_multinomial")
  dd@beta_map <- dgc(1, 1, nrow = 1, ncol = 1)
  config <- list(beta = 0, theta = 1, obs_groups = raw_groups(list(c(1L, 0L)), 2))
  pk <- .Call(routine("get_ad_pack_raw_obs"), dd, config, "dirichlet_multinomial")
  # stratum 1: counts (1, 2), p = (1/2, 1/2), phi = 0.8^2
  expect_equal(joint_log_dens(pk, c(0.3, 0.8)), 2 * log(0.5) + log(0.5 + 0.64), tolerance = 1e-14)
})
