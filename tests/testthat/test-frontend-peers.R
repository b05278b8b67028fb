# Fits compared with glmmTMB and lme4 (optional peers) on their example data:
# log likelihood, fixed effects, standard errors and standard deviations.

# log likelihoods agree to 1e-6 in absolute terms
expect_log_lik <- function(fit, peer, tol = 1e-6) {
  expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(peer))), tol)
}

expect_matches_glmmTMB <- function(fit, peer, se_tol = 1e-3, se_names = names(fit$beta)) {
  expect_log_lik(fit, peer)
  expect_equal(fixef(fit), glmmTMB::fixef(peer)$cond, tolerance = 1e-4)
  se_peer <- sqrt(diag(vcov(peer)$cond))
  expect_equal(sqrt(diag(vcov(fit)))[se_names], se_peer[se_names], tolerance = se_tol)
  expect_identical(attr(logLik(fit), "df"), attr(logLik(peer), "df"))
  expect_identical(nobs(fit), nobs(peer))
}

test_that("cbpp: binomial cbind response matches glmmTMB and glmer", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")
  data(cbpp, package = "lme4")
  form <- cbind(incidence, size - incidence) ~ period + (1 | herd)
  fit <- tessivorn(form, data = cbpp, family = binomial)
  expect_matches_glmmTMB(fit, glmmTMB::glmmTMB(form, data = cbpp, family = binomial))
  mer <- lme4::glmer(form, data = cbpp, family = binomial,
                     control = lme4::glmerControl(optimizer = "bobyqa",
                                                  optCtrl = list(rhoend = 1e-10)))
  # glmer's penalised iteratively reweighted least squares stops a little
  # short of the mode: its log likelihood is slightly lower
  ll_mer <- as.numeric(logLik(mer))
  expect_gt(fit$log_lik, ll_mer - 1e-6)
  expect_lt(fit$log_lik - ll_mer, 1e-3)
  expect_equal(unname(fit$sd), unname(attr(lme4::VarCorr(mer)$herd, "stddev")),
               tolerance = 1e-3)
  re <- as.data.frame(ranef(fit))
  expect_named(re, c("grpvar", "term", "grp", "condval", "condsd"))
  expect_equal(re$condval, lme4::ranef(mer)$herd[, 1], tolerance = 1e-3)
})

test_that("sleepstudy: gaussian (Days || Subject) matches glmmTMB and ML lmer", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4")
  fit <- tessivorn(Reaction ~ Days + (Days || Subject), data = sleepstudy)
  peer <- glmmTMB::glmmTMB(Reaction ~ Days + diag(Days | Subject), data = sleepstudy)
  expect_matches_glmmTMB(fit, peer)
  expect_equal(sigma(fit), sigma(peer), tolerance = 1e-4)
  mer <- lme4::lmer(Reaction ~ Days + (Days || Subject), data = sleepstudy, REML = FALSE)
  expect_log_lik(fit, mer)
  vc <- VarCorr(fit)
  expect_equal(vc$sd, c(24.171, 5.799, 25.556), tolerance = 1e-4)
  expect_equal(vc$grp, c("Subject", "Subject", "Residual"))
})

test_that("grouseticks: crossed Poisson effects with raw HEIGHT reach glmmTMB", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")
  data(grouseticks, package = "lme4")
  form <- TICKS ~ YEAR + HEIGHT + (1 | BROOD) + (1 | INDEX) + (1 | LOCATION)
  fit <- tessivorn(form, data = grouseticks, family = poisson)
  peer <- suppressWarnings(glmmTMB::glmmTMB(form, data = grouseticks, family = poisson))
  # glmmTMB's Hessian comes from finite differences on the raw HEIGHT scale;
  # with HEIGHT centred its slope standard errors are accurate
  centred <- transform(grouseticks, HEIGHT = HEIGHT - mean(HEIGHT))
  peer_c <- suppressWarnings(glmmTMB::glmmTMB(form, data = centred, family = poisson))
  expect_matches_glmmTMB(fit, peer, se_tol = 5e-3)
  slopes <- c("YEAR96", "YEAR97", "HEIGHT")
  expect_equal(sqrt(diag(vcov(fit)))[slopes], sqrt(diag(vcov(peer_c)$cond))[slopes],
               tolerance = 1e-3)
  expect_equal(unname(fit$sd), unname(exp(peer$fit$par[names(peer$fit$par) == "theta"])),
               tolerance = 1e-4)
})

test_that("Salamanders: nbinom2 (ours and glmmTMB's family object) matches glmmTMB", {
  skip_if_not_installed("glmmTMB")
  data(Salamanders, package = "glmmTMB")
  form <- count ~ spp + mined + (1 | site)
  peer <- glmmTMB::glmmTMB(form, data = Salamanders, family = glmmTMB::nbinom2())
  for (family in list(nbinom2, glmmTMB::nbinom2())) {
    fit <- tessivorn(form, data = Salamanders, family = family)
    expect_matches_glmmTMB(fit, peer)
    expect_equal(sigma(fit), sigma(peer), tolerance = 1e-4)
  }
})

test_that("nested and interaction grouping and offsets match glmmTMB", {
  skip_if_not_installed("glmmTMB")
  d <- frontend_data()
  fit <- tessivorn(y ~ x + offset(log(n)) + (1 | a/b), data = d, family = poisson)
  peer <- glmmTMB::glmmTMB(y ~ x + offset(log(n)) + (1 | a/b), data = d, family = poisson)
  expect_matches_glmmTMB(fit, peer)
  same <- tessivorn(y ~ x + (1 | a) + (1 | a:b), offset = log(n), data = d, family = "poisson")
  expect_equal(same$log_lik, fit$log_lik, tolerance = 1e-8)
  expect_equal(names(ranef(same)), c("a", "a:b"))
  expect_equal(nrow(ranef(same)[["a:b"]]), 24L)
})

test_that("gaussian precision weights match ML lmer", {
  skip_if_not_installed("lme4")
  d <- frontend_data()
  fit <- tessivorn(z ~ x + (1 | a), data = d, weights = n)
  mer <- lme4::lmer(z ~ x + (1 | a), data = d, weights = n, REML = FALSE)
  expect_log_lik(fit, mer)
  expect_equal(fixef(fit), lme4::fixef(mer), tolerance = 1e-4)
  expect_equal(sigma(fit), sigma(mer), tolerance = 1e-4)
})
