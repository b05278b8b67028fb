# Log probability of zero-inflated counts y from the logit zeta of the
# zero-inflation probability and log f, the count density's log probability
# of each y, computed in R independently of the compiled densities.
zi_log_prob <- function(y, zeta, log_f) {
  log_p <- stats::plogis(zeta, log.p = TRUE)
  log_q <- stats::plogis(zeta, lower.tail = FALSE, log.p = TRUE)
  m <- pmax(log_p, log_q + log_f)
  at_zero <- m + log(exp(log_p - m) + exp(log_q + log_f - m))
  ifelse(y == 0, at_zero, log_q + log_f)
}

# Zero-inflated counts in 6 groups of 10: a covariate x with a random
# intercept per group for the count, a covariate w for the zero-inflation.
# y is zero-inflated Poisson, yn zero-inflated negative binomial (size 2).
zi_data <- function(seed = 5, n_groups = 6, per = 10) {
  set.seed(seed)
  n <- n_groups * per
  d <- data.frame(g = factor(rep(seq_len(n_groups), each = per)), x = rnorm(n),
                  w = rnorm(n))
  mu <- exp(0.8 + 0.5 * d$x + rnorm(n_groups, sd = 0.6)[d$g])
  p <- stats::plogis(-0.5 + 0.8 * d$w)
  d$y <- ifelse(runif(n) < p, 0, rpois(n, mu))
  d$yn <- ifelse(runif(n) < p, 0, rnbinom(n, size = 2, mu = mu))
  d
}

# The two zero-inflated fits of zi_data(), by family name.
zi_fits <- function(d = zi_data()) {
  list(poisson = quietly(tessivorn(y ~ x + (1 | g), ziformula = ~ w, data = d,
                                   family = poisson)),
       nbinom2 = quietly(tessivorn(yn ~ x + (1 | g), ziformula = ~ w, data = d,
                                   family = nbinom2)))
}

# log f(y) of a fit's count distribution at conditional means mu.
zi_count_log_f <- function(fit, y, mu) {
  if (fit$family_info$name == "nbinom2") dnbinom(y, size = sigma(fit), mu = mu, log = TRUE)
  else dpois(y, mu, log = TRUE)
}
