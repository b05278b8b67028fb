# Poisson model with independent random intercepts, fitted with tessivorn():
#   y[i] ~ Poisson(exp(beta0 + beta1 * x1[i] + beta2 * x2[i] + u[group[i]]))
#   u[j] ~ N(0, sd_u^2)
# 20,000 observations, 1,000 groups, 3 fixed effects.
# inst/examples/low_level.R fits the same model with the packs directly.
suppressPackageStartupMessages(library(tessivorn))

set.seed(20261213)
n_obs <- 20000
n_groups <- 1000
beta_true <- c(0.5, -0.3, 0.2)
sd_u_true <- 0.6

d <- data.frame(group = factor(rep(seq_len(n_groups), length.out = n_obs)),
                x1 = rnorm(n_obs), x2 = runif(n_obs, -1, 1))
u_true <- rnorm(n_groups, sd = sd_u_true)
d$y <- rpois(n_obs, exp(beta_true[1] + beta_true[2] * d$x1 + beta_true[3] * d$x2 +
                          u_true[d$group]))

num_threads <- max(1L, min(2L, parallel::detectCores()))
elapsed <- system.time(
  fit <- tessivorn(y ~ x1 + x2 + (1 | group), data = d, family = poisson,
                   control = tessivorn_control(threads = num_threads))
)[["elapsed"]]

summary(fit)
cat(sprintf("\ntrue values: beta = (%s), sd_u = %g\n",
            paste(beta_true, collapse = ", "), sd_u_true))
cat(sprintf("%d threads, %d Laplace evaluations, %.1f s\n", num_threads,
            fit$evaluations, elapsed))
