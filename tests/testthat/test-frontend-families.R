# Families with a dispersion predictor or a parameter of their own, truncated
# and hurdle counts, the probit and cloglog links and prior weights, fitted
# on public data against glmmTMB (an optional peer): log likelihood, fixed
# effects and their standard errors, a dispersion model's coefficients, the
# Tweedie power and the t degrees of freedom.

peer_fit_cases <- function() {
  data("Owls", package = "glmmTMB", envir = environment())
  data("Salamanders", package = "glmmTMB", envir = environment())
  cbpp <- lme4::cbpp
  cbpp$prop <- (cbpp$incidence + 0.5) / (cbpp$size + 1)
  positive <- Salamanders[Salamanders$count > 0, ]
  # (glmmTMB's lognormal family came after release 1.1.5; before it the
  # TMB template below is the peer)
  peer_lognormal <- get0("lognormal", asNamespace("glmmTMB"), mode = "function", inherits = FALSE)
  cases <- list(
    list(name = "Gamma", formula = ArrivalTime ~ FoodTreatment + (1 | Nest), data = Owls,
         ours = stats::Gamma(link = "log"), peer = stats::Gamma(link = "log")),
    if (!is.null(peer_lognormal))
      list(name = "lognormal", formula = ArrivalTime ~ FoodTreatment + (1 | Nest), data = Owls,
           ours = lognormal(), peer = peer_lognormal()),
    list(name = "beta", formula = prop ~ period + (1 | herd), data = cbpp,
         ours = beta_family(), peer = glmmTMB::beta_family()),
    list(name = "betabinomial", formula = cbind(incidence, size - incidence) ~ period + (1 | herd),
         data = cbpp, ours = betabinomial(), peer = glmmTMB::betabinomial()),
    list(name = "genpois", formula = count ~ mined + (1 | site), data = Salamanders,
         ours = genpois(), peer = glmmTMB::genpois()),
    list(name = "nbinom1", formula = count ~ mined + (1 | site), data = Salamanders,
         ours = nbinom1(), peer = glmmTMB::nbinom1()),
    list(name = "nbinom1 dispformula", formula = count ~ mined + (1 | site), data = Salamanders,
         disp = ~ mined, ours = nbinom1(), peer = glmmTMB::nbinom1()),
    list(name = "truncated_poisson", formula = count ~ mined + (1 | site), data = positive,
         ours = truncated_poisson(), peer = glmmTMB::truncated_poisson()),
    list(name = "truncated_nbinom2", formula = count ~ mined + (1 | site), data = positive,
         ours = truncated_nbinom2(), peer = glmmTMB::truncated_nbinom2()),
    list(name = "hurdle poisson", formula = count ~ mined + (1 | site), data = Salamanders,
         zi = ~ mined, ours = truncated_poisson(), peer = glmmTMB::truncated_poisson()),
    list(name = "probit", formula = cbind(incidence, size - incidence) ~ period + (1 | herd),
         data = cbpp, ours = binomial("probit"), peer = binomial("probit")),
    list(name = "cloglog", formula = cbind(incidence, size - incidence) ~ period + (1 | herd),
         data = cbpp, ours = binomial("cloglog"), peer = binomial("cloglog")),
    list(name = "poisson weights", formula = count ~ mined + (1 | site), data = Salamanders,
         weights = rep(c(1, 2, 0.5), length.out = nrow(Salamanders)),
         ours = poisson(), peer = poisson()),
    list(name = "nbinom2 weights", formula = count ~ mined + (1 | site), data = Salamanders,
         weights = rep(c(1, 2, 0.5), length.out = nrow(Salamanders)),
         ours = nbinom2(), peer = glmmTMB::nbinom2()),
    list(name = "nbinom2 dispformula weights", formula = count ~ mined + (1 | site),
         data = Salamanders, disp = ~ mined,
         weights = rep(c(1, 2, 0.5), length.out = nrow(Salamanders)),
         ours = nbinom2(), peer = glmmTMB::nbinom2()),
    list(name = "tweedie", formula = count ~ mined + (1 | site), data = Salamanders,
         ours = tweedie(), peer = glmmTMB::tweedie(), psi = TRUE),
    list(name = "tweedie dispformula weights", formula = NegPerChick ~ FoodTreatment + (1 | Nest),
         data = Owls, disp = ~ SexParent, weights = rep(c(1, 2), length.out = nrow(Owls)),
         ours = tweedie(), peer = glmmTMB::tweedie(), psi = TRUE),
    list(name = "student_t", formula = Reaction ~ Days + (Days | Subject), data = lme4::sleepstudy,
         ours = student_t(), peer = glmmTMB::t_family(), psi = TRUE),
    list(name = "student_t df held", formula = Reaction ~ Days + (1 | Subject),
         data = lme4::sleepstudy, start = list(psi = log(3)), map = list(psi = factor(NA)),
         ours = student_t(), peer = glmmTMB::t_family(), psi = TRUE))
  Filter(Negate(is.null), cases)
}

test_that("fits of the added families agree with glmmTMB", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")
  for (case in peer_fit_cases()) {
    d <- case$data
    d$w <- case$weights %||% rep(1, nrow(d))
    disp <- case$disp %||% ~1
    zi <- case$zi %||% ~0
    ours <- quietly(tessivorn(case$formula, data = d, family = case$ours, weights = w,
                              ziformula = zi, dispformula = disp, start = case$start,
                              map = case$map))
    peer <- suppressWarnings(glmmTMB::glmmTMB(case$formula, data = d, family = case$peer,
                                              weights = w, ziformula = zi,
                                              dispformula = disp, start = case$start,
                                              map = case$map))
    expect_equal(as.numeric(logLik(ours)), as.numeric(logLik(peer)), tolerance = 1e-6,
                 info = case$name)
    b_peer <- glmmTMB::fixef(peer)$cond
    b_ours <- fixef(ours)
    if (is.list(b_ours)) b_ours <- b_ours$cond
    expect_equal(unname(b_ours[names(b_peer)]), unname(b_peer), tolerance = 1e-4,
                 info = case$name)
    se_peer <- sqrt(diag(vcov(peer)$cond))
    expect_equal(unname(sqrt(diag(vcov(ours)))[names(b_peer)]), unname(se_peer),
                 tolerance = 1e-3, info = case$name)
    # a dispersion model's coefficients and their SEs under glmmTMB's names
    se_disp <- sqrt(diag(vcov(peer)$disp))
    if (length(se_disp)) {
      expect_equal(unname(fixef(ours)$disp), unname(glmmTMB::fixef(peer)$disp),
                   tolerance = 1e-4, info = case$name)
      expect_equal(sqrt(diag(vcov(ours)))[names(se_disp)], se_disp, tolerance = 1e-3,
                   info = case$name)
    }
    # the Tweedie power, the t degrees of freedom (estimated or held)
    if (isTRUE(case$psi))
      expect_equal(tessivorn::family_params(ours), glmmTMB::family_params(peer),
                   tolerance = 1e-4, info = case$name)
  }
})

test_that("lognormal fits agree with a TMB template of glmmTMB's lognormal family", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("TMB")
  data("Owls", package = "glmmTMB", envir = environment())
  dir <- tempfile("lognormal_tmb")
  dir.create(dir)
  file.copy(test_path("lognormal_tmb.cpp"), dir)
  invisible(capture.output(TMB::compile(file.path(dir, "lognormal_tmb.cpp"))))
  dyn.load(TMB::dynlib(file.path(dir, "lognormal_tmb")))
  on.exit(dyn.unload(TMB::dynlib(file.path(dir, "lognormal_tmb"))), add = TRUE)
  X <- model.matrix(~ FoodTreatment, Owls)
  obj <- TMB::MakeADFun(list(y = Owls$ArrivalTime, X = X, group = as.integer(Owls$Nest) - 1L),
                        list(beta = numeric(ncol(X)), log_sigma = 0, log_sd = 0,
                             b = numeric(nlevels(Owls$Nest))),
                        random = "b", DLL = "lognormal_tmb", silent = TRUE)
  opt <- stats::nlminb(obj$par, obj$fn, obj$gr, control = list(rel.tol = 1e-14, eval.max = 1000))
  peer <- TMB::sdreport(obj)
  ours <- quietly(tessivorn(ArrivalTime ~ FoodTreatment + (1 | Nest), data = Owls,
                            family = lognormal()))
  beta <- names(opt$par) == "beta"
  expect_equal(as.numeric(logLik(ours)), -opt$objective, tolerance = 1e-6)
  expect_equal(unname(fixef(ours)$cond), unname(opt$par[beta]), tolerance = 1e-4)
  expect_equal(unname(sqrt(diag(vcov(ours)))), unname(sqrt(diag(peer$cov.fixed))[beta]),
               tolerance = 1e-3)
  expect_equal(log(sigma(ours)), unname(opt$par[["log_sigma"]]), tolerance = 1e-4)
})

test_that("a link the family has not is an error naming the family", {
  cases <- list(list(family = binomial("log"), msg = "family binomial with link \"log\""),
                list(family = stats::Gamma(), msg = "family Gamma with link \"inverse\""))
  d <- data.frame(y = c(1, 2, 3, 4), x = 1:4, g = factor(c(1, 1, 2, 2)))
  for (case in cases)
    expect_error(tessivorn(y ~ x + (1 | g), data = d, family = case$family), case$msg,
                 fixed = TRUE)
  expect_error(lognormal(link = "identity"), "family lognormal supports only the log link",
               fixed = TRUE)
})

test_that("a response outside the family's support names the family and the rows", {
  set.seed(1)
  d <- data.frame(y = rgamma(20, 2) / 10, x = rnorm(20), g = factor(rep(1:4, 5)))
  with_y <- function(rows, value) replace(d$y, rows, value)
  cases <- list(
    list(Gamma(link = "log"), with_y(c(3, 7), 0),
         "the Gamma response must be positive (rows 3, 7)"),
    list(lognormal(), with_y(2, -1), "the lognormal response must be positive (row 2)"),
    list(tweedie(), with_y(c(3, 7), -0.5),
         "the tweedie response must not be negative (rows 3, 7)"),
    list(beta_family(), with_y(5, 1), "the beta response must be in (0, 1) (row 5)"),
    list(truncated_poisson(), c(0, rep(2, 19)),
         "the truncated_poisson response must be positive (row 1)"))
  for (case in cases) {
    d$y <- case[[2]]
    expect_error(tessivorn(y ~ x + (1 | g), data = d, family = case[[1]], fit = FALSE),
                 case[[3]], fixed = TRUE, info = case[[3]])
  }
  # zeros belong to a hurdle model's support
  d$y <- with_y(c(3, 7), 0)
  expect_s3_class(tessivorn(y ~ x + (1 | g), ziformula = ~1, data = d,
                            family = Gamma(link = "log"), fit = FALSE), "tessivorn_structure")
})
