# Observation groups whose density depends on the random effects through linear
# predictors (one per observation, or several per unit: zero-inflation,
# dispersion, categories) compute their inner Hessian and trace through those
# predictors; the results equal the coloured sweeps of the group's function.

packs_both_ways <- function(fit) {
  md <- fit$model_data
  lapply(c(predictor = TRUE, colouring = FALSE), function(predictor) {
    config <- pack_config(transform_theta = TRUE, predictor_derivatives = predictor)
    tessivorn:::assemble_model_pack(tessivorn:::response_packs(md, config),
                                    tessivorn:::structure_packs(md, config), 2L)
  })
}

# The two paths at one point: log likelihood, derivatives and trace at the
# modes, the derivatives through Hessian-vector products, and value,
# gradient and inner Hessian at one point.
expect_paths_agree <- function(fit, name) {
  packs <- packs_both_ways(fit)
  paths <- lapply(packs, function(p) tape_sizes(p)$derivatives)
  n_obs_shards <- length(unique(fit$model_data$shards))
  expect_true(all(paths$predictor[seq_len(n_obs_shards)] == "linear predictor"), label = name)
  expect_false(any(paths$colouring == "linear predictor"), label = name)
  parameters <- fit$par + 0.05
  # modes to near machine precision, so that the two paths meet at one mode
  at <- lapply(packs, function(p) inner_opt(p, parameters, fit$gamma, full_output = TRUE,
                                            control = list(grad.tol = 1e-11)))
  expect_equal(at$predictor$log_lik, at$colouring$log_lik, tolerance = 1e-10, label = name)
  expect_equal(at$predictor$deriv$d_log_lik, at$colouring$deriv$d_log_lik,
               tolerance = 1e-8, label = name)
  expect_equal(at$predictor$trace3, at$colouring$trace3, tolerance = 1e-8, label = name)
  # the derivatives without the outer Hessian (Hessian-vector products)
  light <- inner_opt(packs$predictor, parameters, fit$gamma, control = list(grad.tol = 1e-11))
  expect_equal(light$deriv$d_log_lik, at$colouring$deriv$d_log_lik, tolerance = 1e-8,
               label = name)
  # value, gradient and inner Hessian at one point (the modes differ
  # within the optimiser's tolerance)
  inner <- lapply(packs, function(p) fun_obj_fdfh(p, parameters, fit$gamma))
  expect_equal(inner$predictor, inner$colouring, tolerance = 1e-12, label = name)
}

test_that("inner Hessian and trace through the linear predictors equal the coloured sweeps", {
  d <- crossed_data()
  d$g <- factor(rep(1:30, length.out = nrow(d)))
  d$z <- 1 + 0.5 * d$x + rnorm(30)[d$g] + rnorm(nrow(d))
  d$exposure <- runif(nrow(d), 0.5, 2)
  d$trials <- 3L
  d$succ <- rbinom(nrow(d), d$trials, 0.4)
  cases <- list(
    crossed_binomial = list(y ~ x + (1 | item) + (1 | id), binomial()),
    nested_poisson = list(count ~ (1 | school/class), poisson()),
    offset_poisson = list(count ~ x + offset(log(exposure)) + (1 | school), poisson()),
    gaussian_slopes = list(z ~ x + (1 + x | g), gaussian()),
    negative_binomial = list(count ~ x + (1 | class) + (1 | item), nbinom2()),
    binomial_trials = list(cbind(succ, trials - succ) ~ x + (1 | id), binomial()))
  for (name in names(cases)) {
    fit <- quiet_fit(cases[[name]][[1]], data = d, family = cases[[name]][[2]])
    expect_paths_agree(fit, name)
  }
})

# Crossed groups g and h; a response for every family, a factor v for the
# dispersion models and counts of three categories.
family_data <- function(seed = 5, n = 360) {
  set.seed(seed)
  d <- data.frame(g = factor(sample(24, n, replace = TRUE)),
                  h = factor(sample(8, n, replace = TRUE)), x = rnorm(n),
                  v = factor(rep(c("lo", "hi"), n / 2), levels = c("lo", "hi")))
  eta <- 0.3 + 0.4 * d$x + rnorm(24, sd = 0.5)[d$g] + rnorm(8, sd = 0.6)[d$h]
  mu <- exp(eta)
  scale <- ifelse(d$v == "hi", 2, 1)
  d$count <- rpois(n, mu)
  structural_zero <- runif(n) < plogis(-1 + 0.5 * d$x)
  d$zcount <- ifelse(structural_zero, 0L, rnbinom(n, size = 2, mu = mu))
  d$zpois <- ifelse(structural_zero, 0L, rpois(n, mu))
  # zero-truncated draws
  d$pcount <- qpois(runif(n, dpois(0, mu), 1), mu)
  d$pnb <- qnbinom(runif(n, dnbinom(0, size = 2, mu = mu), 1), size = 2, mu = mu)
  d$pos <- rgamma(n, shape = 2 / scale, scale = mu * scale / 2)
  d$t <- eta + 0.5 * scale * rt(n, df = 4)
  d$prop <- rbeta(n, plogis(eta) * 15 / scale, plogis(-eta) * 15 / scale)
  d$tweedie <- tessivorn:::rtweedie_draws(mu, 0.8, 1.4)
  d$succ <- rbinom(n, 4, rbeta(n, 4 * plogis(eta), 4 * plogis(-eta)))
  d$bin <- rbinom(n, 1, plogis(eta))
  p <- cbind(1, exp(0.3 + eta), exp(-0.2 - 0.8 * eta))
  d$Y <- t(apply(p / rowSums(p), 1, function(pr) rmultinom(1, 6, pr)))
  d
}

test_that("units of several linear predictors and every family give the coloured results", {
  d <- family_data()
  cases <- list(
    zi_poisson = list(zpois ~ x + (1 | g) + (1 | h), poisson(), zi = ~ x),
    zi_nbinom2 = list(zcount ~ x + (1 | g), nbinom2(), zi = ~ x),
    nbinom2_disp = list(zcount ~ x + (1 | g) + (1 | h), nbinom2(), disp = ~ v),
    gamma_disp = list(pos ~ x + (1 | g), Gamma(link = "log"), disp = ~ v),
    gamma = list(pos ~ x + (1 | g) + (1 | h), Gamma(link = "log")),
    lognormal = list(pos ~ x + (1 | g), lognormal()),
    beta = list(prop ~ x + (1 | g), beta_family(), disp = ~ v),
    betabinomial = list(cbind(succ, 4 - succ) ~ x + (1 | g), betabinomial()),
    tweedie = list(tweedie ~ x + (1 | g), tweedie()),
    genpois = list(count ~ x + (1 | g) + (1 | h), genpois()),
    nbinom1 = list(zcount ~ x + (1 | g), nbinom1()),
    truncated_poisson = list(pcount ~ x + (1 | g), truncated_poisson()),
    hurdle_poisson = list(zcount ~ x + (1 | g), truncated_poisson(), zi = ~ x),
    truncated_nbinom2 = list(pnb ~ x + (1 | g), truncated_nbinom2()),
    student_t = list(t ~ x + (1 | g), student_t(), disp = ~ v),
    probit = list(bin ~ x + (1 | g) + (1 | h), binomial(link = "probit")),
    cloglog = list(bin ~ x + (1 | g), binomial(link = "cloglog")),
    dirichlet_multinomial = list(Y ~ x + (1 | g), dirichlet_multinomial()))
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- list(case[[1]], data = d, family = case[[2]])
    if (!is.null(case$zi)) args$ziformula <- case$zi
    if (!is.null(case$disp)) args$dispformula <- case$disp
    expect_paths_agree(do.call(quiet_fit, args), name)
  }
})

# A unit's further rows without random effects (zero-inflation, dispersion)
# are read through their design rows when that leaves the group's function
# reading at most two variables directly (the hyper-parameters included);
# otherwise each keeps a variable of its own. Either way the results are
# those of the coloured sweeps.
test_that("further rows without random effects keep their own predictors only when they read many variables", {
  d <- family_data()
  # formula, family, zi, disp, linear-predictor variables per observation
  cases <- list(
    gamma_shared_shape = list(pos ~ x + (1 | g), Gamma(link = "log"), NULL, NULL, 1),
    gamma_disp_two = list(pos ~ x + (1 | g), Gamma(link = "log"), NULL, ~ v, 1),
    zi_poisson_two = list(zpois ~ x + (1 | g), poisson(), ~ x, NULL, 1),
    zi_poisson_three = list(zpois ~ x + (1 | g), poisson(), ~ x + v, NULL, 2),
    tweedie_power = list(tweedie ~ x + (1 | g), tweedie(), NULL, NULL, 1),
    tweedie_disp_power = list(tweedie ~ x + (1 | g), tweedie(), NULL, ~ v, 2),
    zi_nbinom2_size = list(zcount ~ x + (1 | g), nbinom2(), ~ x, NULL, 2))
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- list(case[[1]], data = d, family = case[[2]])
    if (!is.null(case[[3]])) args$ziformula <- case[[3]]
    if (!is.null(case[[4]])) args$dispformula <- case[[4]]
    fit <- do.call(quiet_fit, args)
    packs <- packs_both_ways(fit)
    n_obs_shards <- length(unique(fit$model_data$shards))
    predictors <- tape_sizes(packs$predictor)$predictors[seq_len(n_obs_shards)]
    expect_identical(sum(predictors), as.integer(case[[5]] * nrow(d)), label = name)
    expect_paths_agree(fit, name)
  }
})
