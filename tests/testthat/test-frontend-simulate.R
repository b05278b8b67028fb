# simulate() of tessivorn fits: seeds, dimensions, the support of each
# response form, and the two sources of random effects.

simulate_cases <- function() {
  d <- frontend_data()
  d$p <- d$s / d$n
  d$hit <- factor(ifelse(d$s > d$n / 2, "yes", "no"), levels = c("no", "yes"))
  set.seed(11)
  d$k <- rnbinom(nrow(d), size = 4, mu = exp(1 + 0.3 * d$x))
  whole <- function(v) all(v >= 0 & v == round(v))
  list(
    poisson = list(fit = quietly(tessivorn(y ~ x + offset(log(n)) + (1 | a), data = d,
                                           family = poisson)),
                   ok = function(v) is.numeric(v) && whole(v)),
    binomial_cbind = list(fit = quietly(tessivorn(cbind(s, n - s) ~ x + (1 | a), data = d,
                                                  family = binomial)),
                          ok = function(v) is.matrix(v) && ncol(v) == 2L && whole(v) &&
                            all(rowSums(v) == d$n)),
    binomial_weights = list(fit = quietly(tessivorn(p ~ x + (1 | a), data = d, weights = n,
                                                    family = binomial)),
                            ok = function(v) all(v >= 0 & v <= 1) && whole(v * d$n)),
    binomial_factor = list(fit = quietly(tessivorn(hit ~ x + (1 | a), data = d,
                                                   family = binomial)),
                           ok = function(v) is.factor(v) && identical(levels(v), levels(d$hit))),
    gaussian = list(fit = quietly(tessivorn(z ~ x + (1 | a), data = d)),
                    ok = function(v) is.numeric(v) && all(is.finite(v)) && !whole(v)),
    nbinom2 = list(fit = quietly(tessivorn(k ~ x + (1 | a), data = d, family = nbinom2)),
                   ok = function(v) is.numeric(v) && whole(v)))
}

test_that("simulations have one column per draw, the response's form, and follow the seed", {
  for (name in names(cases <- simulate_cases())) {
    fit <- cases[[name]]$fit
    for (re.form in list(NA, NULL)) {
      sims <- simulate(fit, nsim = 3, seed = 7, re.form = re.form)
      expect_s3_class(sims, "data.frame")
      expect_identical(dim(sims), c(nobs(fit), 3L), label = name)
      expect_named(sims, paste0("sim_", 1:3))
      expect_true(all(vapply(sims, cases[[name]]$ok, logical(1))), label = name)
      expect_identical(simulate(fit, nsim = 3, seed = 7, re.form = re.form), sims, label = name)
      expect_false(identical(simulate(fit, nsim = 3, seed = 8, re.form = re.form), sims),
                   label = name)
    }
  }
  # the random number stream of the session is left where it was
  fit <- cases$poisson$fit
  set.seed(1)
  invisible(simulate(fit, seed = 99))
  after <- runif(1)
  set.seed(1)
  expect_identical(runif(1), after)
  expect_error(simulate(fit, nsim = 0), "nsim must be a single whole number")
  expect_error(simulate(fit, re.form = ~ (1 | nowhere)), "not among the random-effect terms")
  expect_error(simulate(fit, re.form = 1), "re.form must be NULL")
})

test_that("new random effects come from their prior, modes stay put", {
  set.seed(21)
  d <- data.frame(g = factor(rep(1:8, each = 25)))
  d$y <- 2 + rnorm(8, sd = 1.5)[d$g] + rnorm(nrow(d), sd = 0.5)
  fit <- quietly(tessivorn(y ~ 1 + (1 | g), data = d))
  nsim <- 400
  group_means <- function(sims) sapply(sims, function(v) tapply(v, d$g, mean))
  # conditional: each group's mean varies only by its noise, around the fit
  cond <- group_means(simulate(fit, nsim = nsim, seed = 1, re.form = NULL))
  target <- c(tapply(fitted(fit), d$g, mean))
  expect_equal(rowMeans(cond), target, tolerance = 0.02)
  expect_equal(mean(apply(cond, 1, var)), sigma(fit)^2 / 25, tolerance = 0.2)
  # prior: each group's mean varies by sd^2 + sigma^2 / 25 around the intercept
  prior <- group_means(simulate(fit, nsim = nsim, seed = 1))
  expect_equal(mean(apply(prior, 1, var)), fit$sd[[1]]^2 + sigma(fit)^2 / 25, tolerance = 0.2)
  expect_equal(mean(prior), fixef(fit)[[1]], tolerance = 0.1)
})

test_that("random walks are drawn with their constraint", {
  set.seed(4)
  d <- data.frame(time = rep(1:10, 4))
  d$y <- 1 + sin(d$time / 2) + rnorm(nrow(d), sd = 0.3)
  fit <- quietly(tessivorn(y ~ 1 + rw1(time), data = d))
  sims <- simulate(fit, nsim = 300, seed = 2)
  # the walk sums to zero over the nodes, so averaged over nodes the draws
  # vary only by noise around the intercept
  node_average <- sapply(sims, function(v) mean(tapply(v, d$time, mean)))
  expect_equal(var(node_average), sigma(fit)^2 / nrow(d), tolerance = 0.25)
  # while single nodes also carry the walk's variance
  expect_gt(var(sapply(sims, function(v) mean(v[d$time == 1]))), sigma(fit)^2 / 4 * 1.5)
})
