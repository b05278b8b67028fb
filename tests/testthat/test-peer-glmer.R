# The Laplace fit of a Poisson random-intercept model agrees with lme4's glmer,
# which maximises the same approximation (nAGQ = 1).

test_that("Poisson random intercepts: laplace_fit matches glmer", {
  skip_if_not_installed("lme4")
  set.seed(7)
  n_groups <- 25
  group <- rep(seq_len(n_groups), each = 8)
  x1 <- rnorm(length(group))
  y <- rpois(length(group), exp(0.3 + 0.4 * x1 + rnorm(n_groups, sd = 0.7)[group]))
  X <- cbind(1, x1)
  A <- Matrix::sparseMatrix(i = seq_along(group), j = group, x = 1)
  config <- pack_config(beta = c(0, 0), gamma = rep(0, n_groups), theta = 0,
                        transform_theta = TRUE)
  obs <- density_data(y, X = X, A = A, n_theta = 1, density = "poisson_obs")
  re <- density_data(n_beta = 2, n_gamma = n_groups, n_theta = 1, theta_map = 1,
                     precision = rep(1, n_groups))
  model <- ad_pack(combine_packs(obs_pack(obs, config, groups = group %% 3),
                                 random_pack(re, config)), num_threads = 2)
  fit <- laplace_fit(model, c(0, 0, 0), nlminb_control = list(rel.tol = 1e-12))
  expect_identical(fit$convergence, 0L)

  peer <- lme4::glmer(y ~ x1 + (1 | g), data = data.frame(y, x1, g = factor(group)),
                      family = poisson, nAGQ = 1,
                      control = lme4::glmerControl(optimizer = "bobyqa",
                                                   optCtrl = list(rhoend = 1e-10)))
  # glmer's log likelihood keeps the log(y!) terms our Poisson density keeps too.
  expect_equal(fit$log_lik, as.numeric(logLik(peer)), tolerance = 1e-6)
  expect_equal(fit$par[1:2], unname(lme4::fixef(peer)), tolerance = 1e-3)
  expect_equal(exp(fit$par[3]), unname(attr(lme4::VarCorr(peer)$g, "stddev")),
               tolerance = 1e-3)
})
