# Matern fields on fmesher meshes: small simulated data sets and the dense
# reference of a Gaussian model with an spde() field, written from the
# definition of the field (precision from fmesher's finite-element
# matrices, marginal variance formula of the Matern field).

spde_mesh_2d <- function(loc) {
  fmesher::fm_mesh_2d(loc, max.edge = c(0.3, 0.6), cutoff = 0.08)
}

# Points in the unit square (or on [0, 10] for a 1-D mesh) with a smooth
# signal, an optional time of 3 steps, and Gaussian noise.
spde_data <- function(n, dim = 2L, times = NULL, seed = 1L) {
  set.seed(seed)
  d <- if (dim == 2L) data.frame(x = runif(n), y = runif(n)) else data.frame(t = runif(n, 0, 10))
  signal <- if (dim == 2L) sin(3 * d$x) + cos(4 * d$y) else sin(d$t)
  if (!is.null(times)) {
    d$year <- sample(times, n, replace = TRUE)
    signal <- signal + 0.3 * (d$year - min(times))
  }
  d$w <- rnorm(n)
  d$z <- 0.5 + 0.3 * d$w + signal + rnorm(n, sd = 0.3)
  d
}

# tau^2 of a Matern field (alpha = 2) with marginal sd sigma and kappa.
matern_tau2 <- function(dim, sigma, kappa) {
  if (dim == 2L) 1 / (4 * pi * kappa^2 * sigma^2) else 1 / (4 * kappa^3 * sigma^2)
}

# Dense AR(1) precision of n times with unit marginal variance.
ar1_dense_precision <- function(n, rho) solve(rho^abs(outer(seq_len(n), seq_len(n), "-")))

# Exact Gaussian log likelihood N(X beta, sigma_e^2 I + A Q^-1 A') of a fit
# with one spde() field, at the fit's estimates. `steps` gives the time
# step of each row (NULL without time), `time_q` the precision of the
# times.
spde_exact_log_lik <- function(fit, mesh, loc, X, steps = NULL, time_q = NULL) {
  fem <- fmesher::fm_fem(mesh, order = 2L)
  dim <- if (inherits(mesh, "fm_mesh_1d")) 1L else 2L
  kappa <- exp(fit$hyper[[grep("logkappa$", names(fit$hyper))]])
  tau2 <- matern_tau2(dim, fit$sd[[1L]], kappa)
  Qs <- tau2 * as.matrix(kappa^4 * fem$c0 + 2 * kappa^2 * fem$g1 + fem$g2)
  A <- as.matrix(fmesher::fm_basis(mesh, loc = loc))
  if (!is.null(steps)) {
    n_times <- nrow(time_q)
    A <- t(vapply(seq_len(nrow(A)), function(i) {
      row <- numeric(ncol(A) * n_times)
      row[(steps[i] - 1L) * ncol(A) + seq_len(ncol(A))] <- A[i, ]
      row
    }, numeric(ncol(A) * n_times)))
    Qs <- kronecker(time_q, Qs)
  }
  S <- fit$scale^2 * diag(nrow(A)) + A %*% solve(Qs, t(A))
  r <- fit$y - X %*% fit$beta
  R <- chol(S)
  -0.5 * (nrow(A) * log(2 * pi) + 2 * sum(log(diag(R))) + sum(backsolve(R, r, transpose = TRUE)^2))
}

# The TMB peer of a model with one 2-D spde() field: compiled into a
# temporary directory; returns a function of (family, y, X, A, mesh, n_t,
# ar1) that gives list(log_lik, beta, log_sigma_e, log_sigma, log_kappa,
# rhopar) at TMB's optimum.
spde_tmb_peer <- function(source) {
  dir <- tempfile("spde_tmb")
  dir.create(dir)
  file.copy(source, file.path(dir, "spde_tmb.cpp"))
  invisible(capture.output(TMB::compile(file.path(dir, "spde_tmb.cpp"))))
  dyn.load(TMB::dynlib(file.path(dir, "spde_tmb")))
  function(family, y, X, A, mesh, n_t = 1L, ar1 = FALSE, start_log_kappa = 0) {
    fem <- fmesher::fm_fem(mesh, order = 2L)
    gaussian <- family == "gaussian"
    map <- list(rhopar = if (!ar1) factor(NA), log_sigma_e = if (!gaussian) factor(NA))
    obj <- TMB::MakeADFun(
      list(family = if (gaussian) 0L else 1L, y = y, X = X, A = as(A, "generalMatrix"),
           spde = list(M0 = fem$c0, M1 = fem$g1, M2 = fem$g2)),
      list(beta = c(if (gaussian) mean(y) else log(mean(y)), numeric(ncol(X) - 1L)),
           log_sigma_e = 0, log_sigma = 0, log_kappa = start_log_kappa, rhopar = 0,
           omega = matrix(0, mesh$n, n_t)),
      random = "omega", map = Filter(Negate(is.null), map), DLL = "spde_tmb", silent = TRUE)
    opt <- stats::nlminb(obj$par, obj$fn, obj$gr,
                         control = list(rel.tol = 1e-14, x.tol = 1e-12, eval.max = 1000,
                                        iter.max = 1000))
    est <- split(unname(opt$par), names(opt$par))
    c(list(log_lik = -opt$objective), est)
  }
}
