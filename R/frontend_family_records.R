# Records of the families whose compiled density reads the dispersion from
# a linear predictor of its own in every model (dispformula, ~1 by default),
# on the log scale of the parameter sigma() reports; with a ziformula the
# same density reads a zero-inflation row (a hurdle for the truncated and
# positive families, a mixture for the others).

dispersion_family_records <- function() {
  positive <- support_rule("must be positive", function(y) y > 0)
  list(
    Gamma = family_record(
      "Gamma", c(log = "gamma_obs"), "continuous", zi_density = "gamma_obs",
      dispersion_row = TRUE, disp_density = "gamma_obs", support = positive, weights = "prior",
      scale = "sigma",
      to_internal = 1, start_glm = function(link) stats::Gamma(link),
      start_scale = function(resp, glm_fit) log(0.5), zero_prob = function(mu, L) 0,
      response_sd = function(mu, fit, trials) mu * unit_dispersion(fit),
      simulate = function(mu, fit) {
        sigma <- unit_dispersion(fit)
        stats::rgamma(length(mu), shape = 1 / sigma^2, scale = mu * sigma^2)
      }),
    lognormal = family_record(
      "lognormal", c(log = "lognormal_obs"), "continuous", zi_density = "lognormal_obs",
      dispersion_row = TRUE, disp_density = "lognormal_obs", support = positive,
      weights = "prior", scale = "sigma",
      to_internal = 1, start_glm = function(link) stats::Gamma(link),
      start_scale = function(resp, glm_fit) log(max(stats::sd(resp$y), 1e-4)),
      zero_prob = function(mu, L) 0,
      response_sd = function(mu, fit, trials) rep_len(unit_dispersion(fit), length(mu)),
      simulate = function(mu, fit) {
        v <- log1p((unit_dispersion(fit) / mu)^2)
        stats::rlnorm(length(mu), log(mu) - v / 2, sqrt(v))
      }),
    beta = family_record(
      "beta", c(logit = "beta_obs"), "continuous", zi_density = "beta_obs",
      dispersion_row = TRUE, disp_density = "beta_obs",
      support = support_rule("must be in (0, 1)", function(y) y > 0 & y < 1),
      weights = "prior", scale = "phi",
      to_internal = 1, start_glm = function(link) stats::quasibinomial(link),
      start_scale = function(resp, glm_fit) log(10),
      response_sd = function(mu, fit, trials)
        sqrt(mu * (1 - mu) / (1 + unit_dispersion(fit))),
      simulate = function(mu, fit) {
        phi <- unit_dispersion(fit)
        stats::rbeta(length(mu), mu * phi, (1 - mu) * phi)
      }),
    betabinomial = family_record(
      "betabinomial", c(logit = "betabinomial_obs"), "binomial",
      zi_density = "betabinomial_obs", dispersion_row = TRUE,
      disp_density = "betabinomial_obs",
      weights = "trials", scale = "phi", to_internal = 1,
      start_glm = function(link) stats::binomial(link),
      start_scale = function(resp, glm_fit) log(10),
      response_sd = function(mu, fit, trials)
        sqrt(betabinomial()$variance(mu, unit_dispersion(fit), trials)),
      simulate = function(mu, fit) {
        phi <- unit_dispersion(fit)
        simulate_binomial(stats::rbeta(length(mu), mu * phi, (1 - mu) * phi), fit)
      }, observed = observed_binomial),
    genpois = family_record(
      "genpois", c(log = "genpois_obs"), "counts", zi_density = "genpois_obs",
      dispersion_row = TRUE, disp_density = "genpois_obs", weights = "prior",
      scale = "phi",
      to_internal = 1, start_glm = function(link) stats::poisson(link),
      start_scale = function(resp, glm_fit) 0,
      zero_prob = function(mu, L) exp(-mu / sqrt(exp(L))),
      response_sd = function(mu, fit, trials) sqrt(mu * unit_dispersion(fit)),
      simulate = function(mu, fit) rgenpois(mu, unit_dispersion(fit))),
    nbinom1 = family_record(
      "nbinom1", c(log = "nbinom1_obs"), "counts", zi_density = "nbinom1_obs",
      dispersion_row = TRUE, disp_density = "nbinom1_obs", weights = "prior",
      scale = "phi",
      to_internal = 1, start_glm = function(link) stats::poisson(link),
      start_scale = function(resp, glm_fit) 0,
      zero_prob = function(mu, L) stats::dnbinom(0, size = mu / exp(L), mu = mu),
      response_sd = function(mu, fit, trials) sqrt(mu * (1 + unit_dispersion(fit))),
      simulate = function(mu, fit)
        stats::rnbinom(length(mu), size = mu / unit_dispersion(fit), mu = mu)),
    truncated_poisson = family_record(
      "truncated_poisson", c(log = "truncated_poisson_obs"), "counts",
      zi_density = "truncated_poisson_obs", support = positive,
      weights = "prior", start_glm = function(link) stats::poisson(link),
      zero_prob = function(mu, L) 0,
      response_sd = function(mu, fit, trials) sqrt(truncated_poisson()$variance(mu)),
      simulate = function(mu, fit)
        stats::qpois(stats::runif(length(mu), stats::dpois(0, mu), 1), mu)),
    truncated_nbinom2 = family_record(
      "truncated_nbinom2", c(log = "truncated_nbinom2_obs"), "counts",
      zi_density = "truncated_nbinom2_obs", dispersion_row = TRUE,
      disp_density = "truncated_nbinom2_obs",
      support = positive, weights = "prior", scale = "phi",
      to_internal = 1, start_glm = function(link) stats::poisson(link),
      start_scale = function(resp, glm_fit) log(2), zero_prob = function(mu, L) 0,
      response_sd = function(mu, fit, trials)
        sqrt(truncated_nbinom2()$variance(mu, unit_dispersion(fit))),
      simulate = function(mu, fit) {
        phi <- unit_dispersion(fit)
        p0 <- stats::dnbinom(0, size = phi, mu = mu)
        stats::qnbinom(stats::runif(length(mu), p0, 1), size = phi, mu = mu)
      }),
    tweedie = family_record(
      "tweedie", c(log = "tweedie_obs"), "continuous", zi_density = "tweedie_obs",
      dispersion_row = TRUE, disp_density = "tweedie_obs",
      support = support_rule("must not be negative", function(y) y >= 0),
      weights = "prior", scale = "phi", to_internal = 1,
      start_glm = function(link) stats::quasipoisson(link),
      start_scale = function(resp, glm_fit) {
        mu <- if (is.null(glm_fit)) mean(resp$y) else glm_fit$fitted.values
        # Pearson's estimate at the starting power
        log(min(max(mean((resp$y - mu)^2 / mu^tweedie_start_power), 1e-4), 1e4))
      },
      psi = family_psi("Tweedie power", "logit(power - 1)",
                       start = stats::qlogis(tweedie_start_power - 1),
                       value = function(psi) 1 + stats::plogis(psi)),
      zero_prob = function(mu, L)
        exp(-mu^(2 - tweedie_start_power) / (exp(L) * (2 - tweedie_start_power))),
      response_sd = function(mu, fit, trials)
        sqrt(unit_dispersion(fit) * mu^family_params(fit)[[1L]]),
      simulate = function(mu, fit) rtweedie_draws(mu, unit_dispersion(fit), family_params(fit)[[1L]]),
      deviance = function(y, mu, fit, trials)
        tweedie_unit_deviance(y, mu, family_params(fit)[[1L]]) *
          (if (is.null(fit$weights)) 1 else fit$weights)),
    t = family_record(
      "t", c(identity = "student_t_obs"), "continuous", dispersion_row = TRUE,
      disp_density = "student_t_obs", weights = "prior", scale = "sigma", to_internal = 1,
      start_glm = function(link) stats::gaussian(link),
      start_scale = function(resp, glm_fit) {
        res <- if (is.null(glm_fit)) resp$y - mean(resp$y) else glm_fit$y - glm_fit$fitted.values
        log(max(stats::mad(res), 1e-4 * max(abs(res))))
      },
      start_sd = function(L) L - log(2),
      psi = family_psi("Student-t df", "log(df)", start = log(student_t_start_df), value = exp),
      response_sd = function(mu, fit, trials) {
        df <- family_params(fit)[[1L]]
        # the variance is infinite for df <= 2
        rep_len(if (df > 2) unit_dispersion(fit) * sqrt(df / (df - 2)) else NaN, length(mu))
      },
      simulate = function(mu, fit)
        mu + unit_dispersion(fit) * stats::rt(length(mu), family_params(fit)[[1L]])))
}

# Where the search for the Tweedie power and the Student-t degrees of
# freedom starts: the middle of the power's range, and tails well heavier
# than the normal's yet with a finite variance.
tweedie_start_power <- 1.5
student_t_start_df <- 5

# Tweedie draws as compound Poisson-gamma sums: N ~ Poisson(lambda) gamma
# jumps of shape (2 - p) / (p - 1) and scale phi (p - 1) mu^(p - 1).
rtweedie_draws <- function(mu, phi, power) {
  n <- length(mu)
  phi <- rep_len(phi, n)
  lambda <- mu^(2 - power) / (phi * (2 - power))
  jumps <- stats::rpois(n, lambda)
  out <- numeric(n)
  some <- jumps > 0
  out[some] <- stats::rgamma(sum(some), shape = jumps[some] * (2 - power) / (power - 1),
                             scale = phi[some] * (power - 1) * mu[some]^(power - 1))
  out
}

# The Tweedie deviance of each observation at power 1 < p < 2 (without the
# dispersion), as glm's dev.resids for a Tweedie family.
tweedie_unit_deviance <- function(y, mu, power) {
  2 * (ifelse(y > 0, y^(2 - power) / ((1 - power) * (2 - power)), 0) -
         y * mu^(1 - power) / (1 - power) + mu^(2 - power) / (2 - power))
}

# A family's support beyond its response kind's checks: `test(y)` is TRUE
# inside it; `text` says what the rows outside fail.
support_rule <- function(text, test) list(text = text, test = test)

# The dispersion of each observation of a fit, on the scale sigma()
# reports: the exponential of its dispersion predictor.
unit_dispersion <- function(fit) exp(drop(as.matrix(fit$disp$X) %*% fit$disp$beta))

# Families whose prior weights mean `kind`, for the weights error.
families_with_weights <- function(kind) {
  records <- family_records()
  names(records)[vapply(records, function(r) identical(r$weights, kind), logical(1))]
}

# Generalised Poisson draws by inversion of the distribution function,
# walking up from 0 to the first count whose distribution function passes u.
rgenpois <- function(mu, phi) {
  theta <- mu / sqrt(phi)
  lambda <- 1 - 1 / sqrt(phi)
  u <- stats::runif(length(mu))
  draws <- numeric(length(mu))
  theta <- rep_len(theta, length(mu))
  lambda <- rep_len(lambda, length(mu))
  for (i in seq_along(mu)) {
    y <- 0
    cdf <- exp(-theta[i])
    while (cdf < u[i] && theta[i] + lambda[i] * (y + 1) > 0) {
      y <- y + 1
      cdf <- cdf + exp(log(theta[i]) + (y - 1) * log(theta[i] + lambda[i] * y) -
                         theta[i] - lambda[i] * y - lgamma(y + 1))
    }
    draws[i] <- y
  }
  draws
}
