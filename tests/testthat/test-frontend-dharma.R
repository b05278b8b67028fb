# What DHARMa reads from a fit: simulated and observed responses on one scale
# (binomial: numbers of successes whatever the response's form), and refits
# of simulated responses. Runs without DHARMa, whose methods these are.

test_that("simulated and observed responses are on one scale for DHARMa", {
  d <- frontend_data()
  fits <- list(
    matrix = quiet_fit(cbind(s, n - s) ~ x + (1 | a), data = d, family = binomial),
    proportion = suppressWarnings(tessivorn(s / n ~ x + (1 | a), data = d, family = binomial,
                                            weights = n)),
    counts = quiet_fit(y ~ x + offset(log(n)) + (1 | a), data = d, family = poisson))
  for (name in names(fits)) {
    fit <- fits[[name]]
    observed <- tessivorn:::getObservedResponse.tessivorn(fit)
    sims <- tessivorn:::getSimulations.tessivorn(fit, nsim = 200, seed = 1)
    expect_identical(dim(sims), c(nrow(d), 200L), label = name)
    expect_true(all(sims == round(sims)), label = name)
    expect_equal(observed, if (name == "counts") d$y else d$s, label = name)
    # the observed counts sit within the simulated ones
    inside <- observed >= apply(sims, 1, min) & observed <= apply(sims, 1, max)
    expect_gt(mean(inside), 0.9, label = name)
  }
  refits <- tessivorn:::getSimulations.tessivorn(fits$matrix, nsim = 1, type = "refit", seed = 2)
  refitted <- tessivorn:::getRefit.tessivorn(fits$matrix, refits[[1]])
  expect_equal(fixef(refitted), fixef(refit(fits$matrix, refits[[1]])))
})
