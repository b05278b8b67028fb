# Bad input to tessivorn() is refused with an R error (or, for an aliased
# fixed-effect column, a message) that names what is wrong.

test_that("bad input gives clear errors", {
  d <- frontend_data(n = 24)
  d$neg <- -d$y
  d$frac <- d$y + 0.5
  d$one <- factor("only")
  d$yf <- factor(d$y)
  d$day <- as.Date("2020-01-01") + d$y
  d$word <- as.character(d$y)
  d$flag <- d$y > 5
  d$tiny <- d$y
  d$tiny[c(2, 7)] <- 1e-9
  d$wf <- factor(d$n)
  d$flat <- 1.2956
  d$small <- d$z * 1e-300
  d$xinf <- replace(d$x, 4, Inf)
  d$xhuge <- replace(d$x, c(3, 9), 1e300)
  cases <- list(
    list(quote(tessivorn(y ~ xinf + (1 | a), data = d, family = poisson)),
         "covariate xinf must be finite \\(row 4\\)"),
    list(quote(tessivorn(y ~ xhuge + (1 | a), data = d, family = poisson)),
         "covariate xhuge must be within \\[-1e\\+100, 1e\\+100\\]; rescale it \\(rows 3, 9\\)"),
    list(quote(tessivorn(y ~ x + (1 | a), offset = xhuge, data = d, family = poisson)),
         "^offset must be within"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d, family = function(x) x)),
         "family must be a family object with \\$family and \\$link"),
    list(quote(tessivorn(flat ~ x + (x || a), data = d, family = gaussian)),
         "gaussian response is constant"),
    list(quote(tessivorn(small ~ x + (1 | a), data = d, family = gaussian)),
         "gaussian response has a range of .*e-30[0-9], outside .*; rescale it"),
    list(quote(tessivorn(yf ~ x + (1 | a), data = d, family = poisson)),
         "poisson response must be numeric, not a factor"),
    list(quote(tessivorn(day ~ x + (1 | a), data = d, family = nbinom2)),
         "nbinom2 response must be numeric, not a Date"),
    list(quote(tessivorn(word ~ x + (1 | a), data = d, family = gaussian)),
         "gaussian response must be numeric, not character"),
    list(quote(tessivorn(flag ~ x + (1 | a), data = d, family = poisson)),
         "poisson response must be numeric, not logical"),
    list(quote(tessivorn(tiny ~ x + (1 | a), data = d, family = poisson)),
         "poisson response must be whole numbers \\(rows 2, 7\\)"),
    list(quote(tessivorn(I(s / n) ~ x + (1 | a), weights = wf, data = d, family = binomial)),
         "weights must be numeric, not a factor"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d[c(1, 5), ], family = poisson)),
         "3 parameters to estimate .* but only 2 observations"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d, family = poisson(link = "identity"))),
         "link \"identity\" is not supported.*poisson \\(log\\)"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d, family = quasipoisson())),
         "family \"quasipoisson\" is not supported"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d, family = "no_such_family")),
         "\"no_such_family\" is not a known family"),
    list(quote(tessivorn(y ~ x + nowhere + (1 | a), data = d, family = poisson)),
         "model frame.*nowhere"),
    list(quote(tessivorn(neg ~ x + (1 | a), data = d, family = poisson)),
         "poisson response must not be negative \\(rows [0-9, ]+, \\.\\.\\.\\)"),
    list(quote(tessivorn(frac ~ x + (1 | a), data = d, family = nbinom2)),
         "nbinom2 response must be whole numbers"),
    list(quote(tessivorn(cbind(s, -n) ~ x + (1 | a), data = d, family = binomial)),
         "binomial failures must not be negative"),
    list(quote(tessivorn(I(s / n * 2) ~ x + (1 | a), weights = n, data = d, family = binomial)),
         "proportions in \\[0, 1\\]"),
    list(quote(tessivorn(I(s / n) ~ x + (1 | a), data = d, family = binomial)),
         "whole numbers of successes"),
    list(quote(tessivorn(y ~ x + (1 | one), data = d, family = poisson)),
         "grouping factor one .* only 1 level"),
    list(quote(tessivorn(cbind(y, n) ~ x + (1 | a), data = d, family = dirichlet_multinomial(),
                         weights = n)),
         "weights are supported for the binomial .* not dirichlet_multinomial"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d, family = dirichlet_multinomial())),
         "matrix of category counts"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d, family = poisson,
                         priors = list(sd(zz) ~ exp_prior(1)))),
         "no random-effect standard deviation or grouping variable named zz"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d, family = poisson,
                         priors = list(sigma ~ exp_prior(1)))),
         "prior on sigma needs the gaussian family"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d, family = poisson,
                         priors = list(sd(a) ~ exp_prior(-1)))),
         "rate must be a positive number"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d, control = tessivorn_control(cores = 2))),
         "unknown tessivorn_control\\(\\) argument"),
    list(quote(nbinom2(link = "sqrt")), "nbinom2 supports only the log link"))
  for (case in cases)
    expect_error(eval(case[[1L]]), case[[2L]], info = deparse1(case[[1L]]))
})

test_that("an aliased fixed-effect column is dropped with a message", {
  d <- frontend_data(n = 48)
  d$x2 <- 2 * d$x
  expect_message(fit <- tessivorn(y ~ x + x2 + (1 | a), data = d, family = poisson),
                 "rank deficient so dropping 1 column: x2")
  ref <- tessivorn(y ~ x + (1 | a), data = d, family = poisson)
  expect_named(fixef(fit), c("(Intercept)", "x"))
  expect_equal(fit$log_lik, ref$log_lik, tolerance = 1e-8)
})

test_that("structured terms dispatch to re_term_<name>() or fail clearly", {
  d <- frontend_data(n = 24)
  d$time <- rep(1:4, 6)
  skip_if(exists("re_term_rw1", envir = asNamespace("tessivorn"), inherits = FALSE),
          "rw1 terms are provided by the package and tested with it")
  expect_error(tessivorn(y ~ x + rw1(time), data = d, family = poisson),
               "rw1\\(time\\) needs re_term_rw1\\(\\)")
  # a term constructor found in the formula's environment: the first
  # argument comes from the model frame (after subset), the others by name
  seen <- new.env()
  re_term_rw1 <- function(x, scale) {
    seen$x <- x
    seen$scale <- scale
    f <- factor(x)
    new_re_term(label = "rw1(time)", grpvar = "time",
                Z = Matrix::sparseMatrix(i = seq_along(x), j = as.integer(f), x = 1),
                precision = list(Q = scale * Matrix::Diagonal(nlevels(f)),
                                 log_det = nlevels(f) * log(scale)),
                sd_names = "time",
                effects = data.frame(grpvar = "time", term = "rw1", grp = levels(f)))
  }
  k <- 2
  fit <- tessivorn(y ~ x + rw1(time, scale = k), data = d, family = poisson,
                   subset = a != "1")
  expect_equal(seen$x, d$time[d$a != "1"])
  expect_identical(seen$scale, 2)
  ref <- tessivorn(y ~ x + (1 | time), data = d, family = poisson, subset = a != "1")
  expect_equal(fit$log_lik, ref$log_lik, tolerance = 1e-7)
  expect_equal(fit$sd[["time"]] / sqrt(2), ref$sd[["time.(Intercept)"]], tolerance = 1e-4)
})

test_that("too many parameters are refused before the packs are recorded", {
  # recording the packs of (1 + f | a) with a many-level f took minutes
  # before the count was checked
  d <- frontend_data(n = 24)
  ns <- asNamespace("tessivorn")
  trace("build_model_pack", quote(stop("the packs were recorded")), where = ns, print = FALSE)
  on.exit(untrace("build_model_pack", where = ns))
  expect_error(tessivorn(y ~ x + (1 | a), data = d[c(1, 5), ], family = poisson),
               "3 parameters to estimate .* but only 2 observations")
  # 12 correlated effects on 6 levels: 78 covariance parameters from 72
  # random effects, though fewer parameters than the 120 observations
  d <- frontend_data(n = 120)
  d$f <- factor(rep(1:12, 10))
  expect_error(tessivorn(y ~ x + (1 + f | a), data = d, family = poisson),
               paste("term \\(1 \\+ f \\| a\\): its covariance matrix has 78 parameters but the",
                     "term has only 72 random effects .*\\(6 levels of a, 12 effects each\\)"))
})

test_that("methods and edited fits answer in the user's terms", {
  d <- frontend_data(n = 48)
  fit <- quiet_fit(y ~ x + (1 | a), data = d, family = poisson)
  no_terms <- fit
  no_terms$re_terms <- NULL
  edited_priors <- fit
  edited_priors$priors <- list(list(theta = 99, rate = -1))
  cases <- list(
    list(quote(vcov(fit, full = NA)), "full must be TRUE or FALSE"),
    list(quote(tessivorn(y ~ x + (1 | a), data = d, family = poisson, na.action = 42)),
         "na.action must be a function such as na.omit or na.exclude, or its name"),
    # these gave a fit without the random effects or an NA log likelihood
    list(quote(residuals(no_terms)), "the fit's random-effect terms (re_terms: 0) do not match its layout"),
    list(quote(refit(edited_priors, d$y)), "the fit's priors are not as tessivorn() made them"))
  for (case in cases)
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, info = deparse1(case[[1L]]))
  # "." with data is every other column, and a fit compared with itself
  dot <- quiet_fit(y ~ . + (1 | a), data = d[c("y", "x", "a")], family = poisson)
  written <- quiet_fit(y ~ x + a + (1 | a), data = d, family = poisson)
  expect_equal(dot$log_lik, written$log_lik, tolerance = 1e-10)
  expect_identical(nrow(anova(fit, fit)), 2L)
})
