skip_if_not_installed("fmesher")

test_that("Gaussian fits with spde() fields have the exact marginal log likelihood", {
  d2 <- spde_data(60)
  m2 <- spde_mesh_2d(cbind(d2$x, d2$y))
  d1 <- spde_data(50, dim = 1L)
  m1 <- fmesher::fm_mesh_1d(seq(0, 10, length.out = 15))
  dt <- spde_data(90, times = 2001:2003)
  mt <- fmesher::fm_mesh_2d(cbind(dt$x, dt$y), max.edge = c(0.45, 0.8), cutoff = 0.15)
  cases <- list(
    list(name = "2-D", d = d2, mesh = m2, f = z ~ w + spde(x, y, mesh = m2),
         loc = cbind(d2$x, d2$y)),
    list(name = "coordinate matrix", d = d2, mesh = m2, f = z ~ w + spde(cbind(x, y), m2),
         loc = cbind(d2$x, d2$y)),
    list(name = "1-D", d = d1, mesh = m1, f = z ~ w + spde(t, mesh = m1), loc = d1$t),
    list(name = "AR(1) in time", d = dt, mesh = mt, time = "ar1",
         f = z ~ w + spde(x, y, mesh = mt, time = year), loc = cbind(dt$x, dt$y)),
    list(name = "independent times", d = dt, mesh = mt, time = "iid",
         f = z ~ w + spde(x, y, mesh = mt, time = year, time_structure = "iid"),
         loc = cbind(dt$x, dt$y)))
  for (case in cases) {
    fit <- tessivorn(case$f, data = case$d)
    X <- model.matrix(~ w, case$d)
    steps <- time_q <- NULL
    if (!is.null(case$time)) {
      steps <- case$d$year - 2000L
      rho <- if (case$time == "ar1") attr(VarCorr(fit), "correlation")[[1L]][["rho_time"]] else 0
      time_q <- ar1_dense_precision(3L, rho)
    }
    expect_equal(as.numeric(logLik(fit)),
                 spde_exact_log_lik(fit, case$mesh, case$loc, X, steps, time_q),
                 tolerance = 1e-8, label = case$name)
    expect_lt(max(abs(fit$gradient)), 1e-3)
  }
})

test_that("spde() fields report range, sigma and intervals, and predict at new locations", {
  d <- spde_data(60)
  m <- spde_mesh_2d(cbind(d$x, d$y))
  fit <- tessivorn(z ~ w + spde(x, y, mesh = m), data = d)
  label <- "spde(x, y, mesh = m)"
  range <- sqrt(8) / exp(fit$hyper[[paste0(label, ".logkappa")]])
  vc <- VarCorr(fit)
  expect_equal(attr(vc, "correlation")[[label]][["range"]], range)
  expect_equal(vc$sd[vc$grp == label], fit$sd[[label]])
  expect_output(print(vc), "(range)", fixed = TRUE)
  ci <- confint(fit, sd_scale = "natural")
  expect_true(ci[paste0(label, ".range"), 1L] < range && range < ci[paste0(label, ".range"), 2L])
  expect_true(ci[paste0("sd ", label), 1L] < fit$sd[[label]])

  re <- ranef(fit)[[label]]
  expect_equal(nrow(re), m$n)
  expect_true(all(attr(re, "condsd") > 0))
  # at the observed locations the projected field is the fitted one
  expect_equal(unname(predict(fit, newdata = d)), unname(predict(fit)), tolerance = 1e-10)
  new <- data.frame(x = c(0.5, NA, 10), y = c(0.5, 0.5, 10), w = 0)
  expect_error(predict(fit, newdata = new), "rows 3 outside the mesh")
  p <- suppressMessages(predict(fit, newdata = new, allow.new.levels = TRUE))
  expect_true(is.na(p[[2L]]))
  expect_equal(p[[3L]], unname(fit$beta[[1L]]))

  sims <- simulate(fit, nsim = 2, seed = 1)
  expect_equal(dim(sims), c(nrow(d), 2L))
  again <- refit(fit, sims$sim_1)
  expect_true(is.finite(as.numeric(logLik(again))))
})

test_that("penalised-complexity priors on range and sigma are those of the Matern field", {
  d <- spde_data(60)
  m <- spde_mesh_2d(cbind(d$x, d$y))
  d1 <- spde_data(50, dim = 1L)
  m1 <- fmesher::fm_mesh_1d(seq(0, 10, length.out = 15))
  cases <- list(
    list(d = d, dim = 2L, f = z ~ w + spde(x, y, mesh = m), label = "spde(x, y, mesh = m)",
         range0 = 0.3, sigma0 = 2),
    list(d = d1, dim = 1L, f = z ~ w + spde(t, mesh = m1), label = "spde(t, mesh = m1)",
         range0 = 3, sigma0 = 1))
  for (case in cases) {
    priors <- list(as.formula(sprintf("range(%s) ~ pc_prior(%g, 0.05)", case$label, case$range0)),
                   as.formula(sprintf("sd(%s) ~ pc_prior(%g, 0.01)", case$label, case$sigma0)))
    fit <- tessivorn(case$f, data = case$d, priors = priors)
    range <- sqrt(8 * (2 - case$dim / 2)) / exp(fit$hyper[[paste0(case$label, ".logkappa")]])
    sigma <- fit$sd[[case$label]]
    # density of (range, sigma) times the Jacobian of (log kappa, log sigma)
    h <- case$dim / 2
    l1 <- -log(0.05) * case$range0^h
    l2 <- -log(0.01) / case$sigma0
    log_prior <- log(h * l1) - (1 + h) * log(range) - l1 * range^(-h) + log(range) +
      log(l2) - l2 * sigma + log(sigma)
    expect_equal(fit$log_posterior - as.numeric(logLik(fit)), log_prior, tolerance = 1e-10)
    expect_lt(max(abs(fit$gradient)), 1e-3)
  }
})

test_that("spde() terms reject bad meshes, coordinates and priors", {
  d <- spde_data(30)
  m <- spde_mesh_2d(cbind(d$x, d$y))
  out <- d
  out$x[c(4, 9)] <- c(5, -3)
  na <- d
  na$y[7] <- NA
  m1 <- fmesher::fm_mesh_1d(0:10)
  cases <- list(
    list(z ~ spde(x, y, mesh = m), out, "2 locations are outside the mesh, at observations 4, 9"),
    list(z ~ spde(x, y, mesh = list(loc = 1)), d, "mesh must be a mesh made by fmesher"),
    list(z ~ spde(x, y, mesh = m1), d, "the mesh is 1-dimensional but 2 coordinates are given"),
    list(z ~ spde(x, y, mesh = m, time = w), d, "time must be whole numbers"),
    list(z ~ spde(x, y, mesh = m, shape = 2), d, "unknown argument shape"),
    list(z ~ spde(x, y), d,
         "spde(x, y): needs a mesh, as in spde(x, y, mesh = m) with m from fmesher::fm_mesh_2d(); the second argument is not a mesh (object 'y' not found)"),
    list(z ~ spde(cbind(x, y), d), d, "the second argument is data.frame, not a mesh"))
  for (case in cases)
    expect_error(tessivorn(case[[1L]], data = case[[2L]]), case[[3L]], fixed = TRUE)
  expect_error(tessivorn(z ~ spde(x, y, mesh = m), data = na, na.action = na.pass),
               "coordinates are missing or not finite at observation 7", fixed = TRUE)
  expect_error(tessivorn(z ~ spde(x, y, mesh = m), data = d,
                         priors = list(range(spde(u)) ~ pc_prior(1, 0.5))),
               "no spde() term spde(u)", fixed = TRUE)
  expect_error(tessivorn(z ~ spde(x, y, mesh = m), data = d,
                         priors = list(range(spde(x, y, mesh = m)) ~ pc_prior(1, 1))),
               "the probability must be below 1", fixed = TRUE)
})

test_that("the Chebyshev log determinant of large meshes agrees with the eigenvalues", {
  d <- spde_data(80)
  term <- getFromNamespace("re_term_spde", "tessivorn")(
    d$x, d$y, mesh = spde_mesh_2d(cbind(d$x, d$y)), label = "spde(x, y)")
  exact <- term$structure$precision
  n_nodes <- exact$info[5L]
  bounds <- term$structure$hyper_bounds[1L, ]
  fem <- fmesher::fm_fem(term$spde$mesh)
  series <- getFromNamespace("spde_chebyshev", "tessivorn")(
    Matrix::diag(fem$c0), fem$g1, bounds)
  approx <- exact
  approx$info <- c(exact$info[1:5], 1, bounds, series)
  X <- cbind(1, d$w)
  for (p in list(c(0.4, 0.2, -0.1, 0.3, 1.2), c(0.4, 0.2, -1, -0.5, bounds[1L] + 0.1))) {
    fits <- lapply(list(exact, approx), function(precision)
      latent_fit(latent_pack(term$Z, precision, 2L, d$z, X, "gaussian"),
                 p, derivatives = TRUE))
    expect_equal(fits[[2L]]$log_lik, fits[[1L]]$log_lik, tolerance = 1e-10)
    expect_equal(fits[[2L]]$deriv$d_log_lik, fits[[1L]]$deriv$d_log_lik, tolerance = 1e-7)
  }
  expect_laplace_gradient(latent_pack(term$Z, exact, 2L, d$z, X, "gaussian"),
                          c(0.4, 0.2, -0.1, 0.3, 1.2), "spde")
})

test_that("a field constant in time ends at the bound of the time correlation", {
  # rho_t had run to 1 - 1e-13 and the log likelihood to hundreds of units
  # above its value; the limit rho_t -> 1 is the spatial field repeated
  d <- spde_data(90, times = 1:3, seed = 2)
  d$z <- 0.5 + 0.3 * d$w + sin(3 * d$x) + cos(4 * d$y) + rnorm(90, sd = 0.3)
  mt <- fmesher::fm_mesh_2d(cbind(d$x, d$y), max.edge = c(0.45, 0.8), cutoff = 0.15)
  # converged at the bound: a note, no warning about the gradient there
  expect_warning(expect_message(
    space_time <- tessivorn(z ~ w + spde(x, y, mesh = mt, time = year), data = d),
    "boundary fit: spde(x, y, mesh = mt, time = year).rhopar is estimated at its upper bound 100",
    fixed = TRUE), NA)
  space <- tessivorn(z ~ w + spde(x, y, mesh = mt), data = d)
  expect_equal(space_time$hyper[["spde(x, y, mesh = mt, time = year).rhopar"]], 100)
  gap <- as.numeric(logLik(space)) - as.numeric(logLik(space_time))
  expect_true(gap > -1e-6 && gap < 0.1, label = sprintf("log likelihood gap %g", gap))
})

test_that("space-time fits are the same with the supernodal and the column inverse", {
  d <- spde_data(150, times = 1:4, seed = 3)
  d$count <- rpois(nrow(d), exp(0.2 + 0.4 * (d$z - mean(d$z))))
  m <- spde_mesh_2d(cbind(d$x, d$y))
  fits <- lapply(c(supernodal = "supernodal", columns = "columns"), function(method)
    tessivorn(count ~ w + spde(x, y, mesh = m, time = year), data = d, family = poisson,
              control = tessivorn_control(inner = list(selected.inverse = method))))
  expect_equal(as.numeric(logLik(fits$supernodal)), as.numeric(logLik(fits$columns)),
               tolerance = 1e-10)
  expect_equal(fits$supernodal$par, fits$columns$par, tolerance = 1e-8)
  # one evaluation away from the optimum: the inverse the trace reads and
  # the derivatives
  pack <- fits$columns$pack_cache$pack
  at <- lapply(c("supernodal", "columns"), function(method)
    inner_opt(pack, fits$columns$par + 0.2, fits$columns$gamma, full_output = TRUE,
              control = list(grad.tol = 1e-8, selected.inverse = method)))
  expect_equal(at[[1]]$H_inv, at[[2]]$H_inv, tolerance = 1e-12)
  expect_equal(at[[1]]$deriv$d_log_lik, at[[2]]$deriv$d_log_lik, tolerance = 1e-10)
})
