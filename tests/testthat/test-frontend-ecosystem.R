# What emmeans, broom.mixed, performance, ggeffects and marginaleffects answer
# on tessivorn fits equals their answers on the equivalent glmmTMB fits.

# Each check: the package it needs, the cases it applies to, and a function
# of (fit, focal variable) giving the numbers to compare.
agreement_checks <- list(
  emmeans_link = list(pkg = "emmeans", cases = c("cbpp", "sleepstudy", "salamanders"),
    get = function(fit, focal) {
      s <- as.data.frame(emmeans::emmeans(fit, focal))
      s[c("emmean", "SE")]
    }),
  emmeans_response_contrasts = list(pkg = "emmeans", cases = c("cbpp", "salamanders"),
    get = function(fit, focal) {
      emm <- emmeans::emmeans(fit, focal, type = "response")
      contrasts <- as.data.frame(emmeans::contrast(emm, "trt.vs.ctrl"))
      # z tests here, where glmmTMB takes its residual df for every family
      c(as_numbers(as.data.frame(emm)[2:3]),
        as_numbers(contrasts[setdiff(names(contrasts), c("contrast", "df", "p.value"))]))
    }),
  emmeans_zi = list(pkg = "emmeans", cases = "salamanders",
    get = function(fit, focal) {
      as.data.frame(emmeans::emmeans(fit, focal, component = "zi"))[c("emmean", "SE")]
    }),
  emtrends = list(pkg = "emmeans", cases = "sleepstudy",
    get = function(fit, focal) {
      as.data.frame(emmeans::emtrends(fit, ~ 1, var = "Days"))[c("Days.trend", "SE", "df")]
    }),
  tidy_fixed = list(pkg = "broom.mixed", cases = c("cbpp", "sleepstudy", "salamanders"),
    get = function(fit, focal) {
      broom.mixed::tidy(fit, effects = "fixed", conf.int = TRUE)[
        c("estimate", "std.error", "statistic", "p.value", "conf.low", "conf.high")]
    }),
  tidy_ran_pars = list(pkg = "broom.mixed", cases = c("cbpp", "sleepstudy", "salamanders"),
    get = function(fit, focal) {
      broom.mixed::tidy(fit, effects = "ran_pars")$estimate
    }),
  tidy_ran_vals = list(pkg = "broom.mixed", cases = c("cbpp", "sleepstudy", "salamanders"),
    get = function(fit, focal) {
      # conditional modes; their sds are given the estimates, as lme4's, where
      # glmmTMB's add the uncertainty of the estimates
      broom.mixed::tidy(fit, effects = "ran_vals")$estimate
    }),
  glance = list(pkg = "broom.mixed", cases = c("cbpp", "sleepstudy", "salamanders"),
    get = function(fit, focal) {
      broom.mixed::glance(fit)[c("nobs", "sigma", "logLik", "AIC", "BIC", "df.residual")]
    }),
  r2_nakagawa = list(pkg = "performance", cases = c("cbpp", "sleepstudy"),
    get = function(fit, focal) performance::r2_nakagawa(fit)),
  icc = list(pkg = "performance", cases = c("cbpp", "sleepstudy"),
    get = function(fit, focal) performance::icc(fit)[c("ICC_adjusted", "ICC_unadjusted")]),
  overdispersion = list(pkg = "performance", cases = c("cbpp", "salamanders"),
    get = function(fit, focal) {
      unclass(performance::check_overdispersion(fit))[c("chisq_statistic", "dispersion_ratio",
                                                         "residual_df", "p_value")]
    }),
  collinearity = list(pkg = "performance", cases = "salamanders",
    get = function(fit, focal) {
      # both parts of the zero-inflated fit
      as.data.frame(performance::check_collinearity(fit))[c("VIF", "SE_factor", "Tolerance")]
    }),
  singularity = list(pkg = "performance", cases = c("cbpp", "sleepstudy", "salamanders"),
    get = function(fit, focal) performance::check_singularity(fit)),
  insight_df = list(pkg = "insight", cases = c("cbpp", "sleepstudy", "salamanders"),
    get = function(fit, focal) {
      c(insight::get_df(fit, type = "wald"), insight::get_df(fit, type = "residual"))
    }),
  ggpredict = list(pkg = "ggeffects", cases = c("cbpp", "sleepstudy", "salamanders"),
    get = function(fit, focal) {
      as.data.frame(ggeffects::ggpredict(fit, focal))[c("predicted", "conf.low", "conf.high")]
    }),
  avg_predictions = list(pkg = "marginaleffects", cases = c("cbpp", "sleepstudy"),
    get = function(fit, focal) {
      as.data.frame(marginaleffects::avg_predictions(fit, by = focal, re.form = NA))[
        c("estimate", "std.error")]
    }),
  avg_slopes = list(pkg = "marginaleffects", cases = c("cbpp", "sleepstudy"),
    get = function(fit, focal) {
      as.data.frame(marginaleffects::avg_slopes(fit, re.form = NA))[c("estimate", "std.error")]
    }))

for (check in names(agreement_checks)) {
  test_that(sprintf("%s on tessivorn fits equals its answer on glmmTMB fits", check), {
    spec <- agreement_checks[[check]]
    skip_if_not_installed(spec$pkg)
    skip_if_not(package_runs(spec$pkg), sprintf("%s does not run on this version of R", spec$pkg))
    for (case in spec$cases) {
      pair <- ecosystem_pair(case)
      ours <- as_numbers(suppressWarnings(spec$get(pair$fit, pair$focal)))
      theirs <- as_numbers(suppressWarnings(spec$get(pair$peer, pair$focal)))
      expect_length(ours, length(theirs))
      expect_equal(ours, theirs, tolerance = 1e-4, label = sprintf("%s on %s", check, case))
    }
  })
}

test_that("variance components of zero-inflated fits are refused with a clear error", {
  skip_if_not_installed("insight")
  pair <- ecosystem_pair("salamanders")
  expect_error(insight::get_variance(pair$fit), "not available for zero-inflated tessivorn fits")
  expect_true(insight::model_info(pair$fit)$is_zero_inflated)
})

test_that("predictions by ggeffects type equal glmmTMB's on each part of a zero-inflated fit", {
  # ggeffects from 2.0.0 asks get_predictions() by type; earlier releases ask
  # get_predicted(), whose "expectation" is its default type
  pair <- ecosystem_pair("salamanders")
  rows <- c(1, 5)
  grid <- pair$data[rows, c("mined", "cover", "site")]
  z <- stats::qnorm(0.975)
  # glmmTMB 1.1.5 refuses new data with an ordered grouping factor (site):
  # its predictions on the fitted rows
  peer_bounds <- function(type, re.form, inverse) {
    p <- lapply(predict(pair$peer, type = type, re.form = re.form, se.fit = TRUE), `[`, rows)
    unname(cbind(inverse(p$fit), inverse(p$fit - z * p$se.fit), inverse(p$fit + z * p$se.fit)))
  }
  # with the random effects only the predictions are compared: their
  # intervals here hold the estimates' uncertainty, glmmTMB's add the modes'
  cases <- list(
    fixed = list(predict = "expectation", want = peer_bounds("link", NA, exp)),
    random = list(predict = NULL, want = peer_bounds("link", NULL, exp)[, 1L, drop = FALSE]),
    zi_prob = list(predict = "zprob", want = peer_bounds("zlink", NA, stats::plogis)))
  for (type in names(cases)) {
    got <- tessivorn:::get_predictions.tessivorn(pair$fit, grid, type = type)
    columns <- c("predicted", "conf.low", "conf.high")[seq_len(ncol(cases[[type]]$want))]
    expect_equal(unname(as.matrix(got[columns])), cases[[type]]$want, tolerance = 1e-4,
                 label = type)
    if (is.null(cases[[type]]$predict)) next
    expect_equal(unname(as.matrix(as.data.frame(tessivorn:::get_predicted.tessivorn(
      pair$fit, grid, predict = cases[[type]]$predict))[c("Predicted", "CI_low", "CI_high")])),
      cases[[type]]$want, tolerance = 1e-4, label = paste("get_predicted", type))
  }
  full <- tessivorn:::get_predictions.tessivorn(pair$fit, grid, type = "zero_inflated",
                                                ci_level = NA)
  expect_equal(full$predicted, predict(pair$peer, type = "response", re.form = NA)[rows],
               tolerance = 1e-4)
  expect_true(all(is.na(full$conf.low)))
  expect_error(tessivorn:::get_predictions.tessivorn(pair$fit, grid, type = "simulate"),
               'type = "simulate" is not available for tessivorn fits')
  expect_error(tessivorn:::get_predicted.tessivorn(pair$fit, grid, predict = c("link", "zprob")),
               "takes predict =")
  expect_error(tessivorn:::get_predicted.tessivorn(ecosystem_pair("cbpp")$fit, predict = "zprob"),
               "no zero-inflation part")
})

test_that("a suggested package without one of the generics still loads", {
  # older releases of a package lack generics that newer ones have
  expect_silent(tessivorn:::register_s3_method("stats", "no_such_generic", "tessivorn", identity))
})

test_that("augment() adds the linear predictor, its fixed part, the mean and residuals", {
  skip_if_not_installed("broom.mixed")
  pair <- ecosystem_pair("cbpp")
  fit <- pair$fit
  out <- broom.mixed::augment(fit)
  expect_equal(out$.fitted, unname(predict(fit)))
  expect_equal(out$.fixed, unname(predict(fit, re.form = NA)))
  expect_equal(out$.mu, unname(fitted(fit)))
  expect_equal(out$.resid, unname(residuals(fit)))
  new <- broom.mixed::augment(fit, newdata = pair$data[1:3, ])
  expect_equal(new$.mu, unname(predict(fit, pair$data[1:3, ], type = "response")))
  expect_null(new$.resid)
  expect_error(broom.mixed::augment(fit, data = pair$data[1:3, ]), "data has 3 rows")
})
