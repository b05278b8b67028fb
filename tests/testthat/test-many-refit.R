# refit(): the stored model fitted to a new response agrees with a fit from
# scratch on data holding that response; bad responses are refused.

refit_cases <- function() {
  d <- frontend_data()
  d$p <- d$s / d$n
  d$w <- rep(c(0.5, 2), length.out = nrow(d))
  set.seed(11)
  d$k <- rnbinom(nrow(d), size = 4, mu = exp(1 + 0.3 * d$x))
  # each case: the response column, and a fit of the model to data `d`
  cases <- list(
    poisson_offset = list(resp = "y", fit = function(d)
      tessivorn(resp ~ x + offset(log(n)) + (1 | a), data = d, family = poisson)),
    binomial_cbind = list(resp = "s", fit = function(d)
      tessivorn(cbind(resp, n - resp) ~ x + (1 | a), data = d, family = binomial)),
    binomial_proportions = list(resp = "p", fit = function(d)
      tessivorn(resp ~ x + (1 | a), data = d, weights = n, family = binomial)),
    gaussian_weights = list(resp = "z", fit = function(d)
      tessivorn(resp ~ x + (1 | a), data = d, weights = w)),
    nbinom2 = list(resp = "k", fit = function(d)
      tessivorn(resp ~ x + (1 | a), data = d, family = nbinom2)))
  list(data = d, cases = cases)
}

test_that("refit() to a new response equals a fit from scratch", {
  setup <- refit_cases()
  for (name in names(setup$cases)) {
    case <- setup$cases[[name]]
    data <- setup$data
    data$resp <- data[[case$resp]]
    fit <- quietly(case$fit(data))
    # the fit's own response leaves the estimates where they are
    same <- quietly(refit(fit, fit$y))
    expect_equal(c(fixef(same), same$theta), c(fixef(fit), fit$theta), tolerance = 1e-6,
                 label = name)
    expect_equal(logLik(same), logLik(fit), tolerance = 1e-8, label = name)

    sim <- simulate(fit, seed = 3)[[1L]]
    data$resp <- if (is.matrix(sim)) sim[, 1L] else sim
    again <- quietly(refit(fit, sim))
    scratch <- quietly(case$fit(data))
    expect_s3_class(again, "tessivorn")
    expect_equal(c(fixef(again), again$theta), c(fixef(scratch), scratch$theta),
                 tolerance = 1e-4, label = name)
    expect_equal(logLik(again), logLik(scratch), tolerance = 1e-7, label = name)
    expect_equal(again$effects$condval, scratch$effects$condval, tolerance = 1e-4, label = name)
    expect_equal(fitted(again), fitted(scratch), tolerance = 1e-5, label = name)
    expect_equal(vcov(again), vcov(scratch), tolerance = 1e-3, label = name)
    # the new response, labelled like the fit's
    expect_equal(unname(again$y), unname(sim), label = name)
    expect_identical(attributes(again$y), attributes(fit$y), label = name)
    # the refit's pack is that of the new response
    expect_equal(laplace_log_lik(tessivorn::model_pack(again), again$par, again$gamma)[[1L]],
                 laplace_log_lik(tessivorn::model_pack(scratch), scratch$par, scratch$gamma)[[1L]],
                 tolerance = 1e-6, label = name)
  }
})

test_that("refit() refuses responses that do not fit the model", {
  m <- many_poisson_fit()
  fit <- m$fit
  d <- m$data
  binom <- quietly(tessivorn(cbind(s, n - s) ~ x + (1 | a), data = d, family = binomial))
  shifted <- cbind(d$s, d$n - d$s + c(1, rep(0, nrow(d) - 1L)))
  cases <- list(
    list(fit, d$y[-1], "newresp: has 119 observations but the fit has 120"),
    list(fit, as.character(d$y), "newresp: must be numeric, logical or a factor, not character"),
    list(fit, cbind(d$y, d$y), "newresp: must be a vector"),
    list(fit, replace(d$y, 3, NA), "newresp: the poisson response must be finite"),
    list(fit, replace(d$y, 3, -1), "newresp: the poisson response must not be negative"),
    list(fit, d$y + 0.5, "newresp: the poisson response must be whole numbers"),
    list(fit, data.frame(d$y, d$y), "newresp: a data frame must have one column, not 2"),
    list(fit, list(d$y), "newresp: must be numeric"),
    list(binom, d$s, "newresp: must be a matrix with 2 columns"),
    list(binom, cbind(d$s, d$n - d$s, 1), "newresp: has 3 columns but the fit's response has 2"),
    list(binom, shifted, "numbers of binomial trials differ from the fit's \\(observation 1\\)"))
  for (case in cases) expect_error(refit(case[[1]], case[[2]]), case[[3]])
  expect_error(refit(fit, d$y, threads = 0), "threads must be a single whole number >= 1")
  # a one-column data frame, as simulate() returns it, is accepted
  expect_equal(fixef(refit(fit, data.frame(sim = d$y))), fixef(fit), tolerance = 1e-6)
})
