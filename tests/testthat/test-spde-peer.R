# spde() fields against a TMB template of the same model (TMB's SPDE
# precision from fmesher's finite-element matrices) on the meuse data.
skip_if_not_installed("fmesher")
skip_if_not_installed("TMB")
skip_if_not_installed("sp")

test_that("Gaussian and Poisson fields on meuse match the TMB template", {
  data(meuse, package = "sp", envir = environment())
  meuse$xk <- meuse$x / 1000
  meuse$yk <- meuse$y / 1000
  mesh <- fmesher::fm_mesh_2d(cbind(meuse$xk, meuse$yk), max.edge = c(0.25, 1), cutoff = 0.1)
  peer <- spde_tmb_peer(test_path("spde_tmb.cpp"))
  X <- model.matrix(~ sqrt(dist), meuse)
  A <- fmesher::fm_basis(mesh, loc = cbind(meuse$xk, meuse$yk))
  cases <- list(
    list(family = "gaussian", y = log(meuse$zinc), f = log(zinc) ~ sqrt(dist) + spde(xk, yk, mesh = mesh)),
    list(family = "poisson", y = meuse$copper, f = copper ~ sqrt(dist) + spde(xk, yk, mesh = mesh)))
  for (case in cases) {
    fit <- tessivorn(case$f, data = meuse, family = case$family)
    label <- "spde(xk, yk, mesh = mesh)"
    ref <- peer(case$family, case$y, X, A, mesh,
                start_log_kappa = fit$hyper[[paste0(label, ".logkappa")]])
    expect_lt(abs(as.numeric(logLik(fit)) - ref$log_lik), 1e-6)
    expect_equal(unname(fit$beta), ref$beta, tolerance = 1e-4, label = case$family)
    expect_equal(log(fit$sd[[label]]), ref$log_sigma, tolerance = 1e-4)
    expect_equal(fit$hyper[[paste0(label, ".logkappa")]], ref$log_kappa, tolerance = 1e-4)
    if (case$family == "gaussian") expect_equal(log(sigma(fit)), ref$log_sigma_e, tolerance = 1e-4)
  }
})
