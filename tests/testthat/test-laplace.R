# The Laplace approximation: inner optimisation, its derivatives, the
# parallel objective and the result lists.

# Mixed model on 12 observations: intercept and slope (beta), 4 random
# intercepts (gamma, 3 observations each), log standard deviations (theta).
lap <- local({
  n_obs <- 12L
  n_re <- 4L
  group <- rep(seq_len(n_re), each = 3L)
  X <- cbind(1, seq(-1, 1, length.out = n_obs))
  A <- Matrix::sparseMatrix(i = seq_len(n_obs), j = group, x = 1, dims = c(n_obs, n_re))
  u <- c(-0.6, 0.2, 0.5, -0.1)
  eta <- drop(X %*% c(0.4, 0.8)) + u[group]
  list(n_obs = n_obs, n_re = n_re, group = group, X = X, A = A,
       y_gauss = round(eta + c(0.3, -0.2, 0.1, 0.4, -0.5, 0.2, -0.1, 0.3, 0.0, -0.3, 0.2, 0.1), 3),
       y_count = c(1, 3, 0, 2, 4, 1, 2, 5, 3, 0, 6, 2),
       trials = rep(6, n_obs))
})

rw1_precision <- function(n) {
  Q <- crossprod(diff(diag(n)))
  list(Q = Q, log_det = sum(log(eigen(Q, symmetric = TRUE)$values[-n])), rank = n - 1)
}
proper_precision <- function(n) {
  Q <- crossprod(diff(diag(n))) + diag(0.5, n)
  list(Q = Q, log_det = as.numeric(determinant(Q)$modulus), rank = n)
}

# obs: density, y, weights, extra (parameter density or NULL), scale (the
# observation density reads theta[1]); the random effects use the last theta.
# Exported builders are called with tessivorn:: where test helpers mask them.
laplace_pack <- function(obs, precision, num_threads = 1L, groups = NULL,
                         wide_patterns = FALSE) {
  n_theta <- if (isTRUE(obs$scale)) 2L else 1L
  cfg <- pack_config(transform_theta = TRUE)
  sizes <- list(n_beta = 2L, n_gamma = lap$n_re, n_theta = n_theta)
  obs_data <- density_data(obs$y, X = lap$X, A = lap$A, weights = obs$weights,
                           theta_map = 1, n_theta = n_theta, density = obs$density)
  packs <- list(tessivorn::obs_pack(obs_data, cfg, groups = groups))
  if (!is.null(obs$extra))
    packs <- c(packs, parameter_pack(do.call(density_data, c(list(
      obs$y, theta_map = 1, density = obs$extra), sizes)), cfg))
  re <- do.call(density_data, c(list(theta_map = n_theta, precision = precision), sizes))
  packs <- c(packs, random_pack(re, cfg))
  ad_pack(tessivorn::combine_packs(packs), num_threads = num_threads,
          wide_patterns = wide_patterns)
}

gaussian_obs <- list(density = "gaussian_obs", extra = "gaussian_extra",
                     y = lap$y_gauss, scale = TRUE)
tight <- list(grad.tol = 1e-11, maxit = 500)

# Laplace log likelihood from the objective alone, at an inner optimum
# polished by Newton steps: unlike the optimiser's result, free of where its
# stopping rule left the random effects (the log-determinant term moves at
# first order with them, which finite differences would amplify).
laplace_reference <- function(pk, phi, gamma) {
  for (k in 1:3) {
    o <- fun_obj_fdfh(pk, phi, gamma)
    gamma <- gamma - solve(as.matrix(o$hessian), o$grad)
  }
  o <- fun_obj_fdfh(pk, phi, gamma)
  half_log_det <- 0.5 * as.numeric(determinant(as.matrix(o$hessian))$modulus)
  list(log_lik = length(gamma) * 0.5 * log(2 * pi) - o$f - half_log_det, gamma = gamma)
}

test_that("Gaussian models give the exact marginal log likelihood", {
  phi <- c(0.3, 0.7, log(0.6), log(0.9))
  sd_e <- exp(phi[3]); sd_u <- exp(phi[4])
  precisions <- list(independent = c(1, 2, 0.5, 1.5), matrix = proper_precision(lap$n_re))
  for (name in names(precisions)) {
    prec <- precisions[[name]]
    Q <- if (is.list(prec)) prec$Q else diag(prec)
    A <- as.matrix(lap$A)
    V <- sd_e^2 * diag(lap$n_obs) + sd_u^2 * A %*% solve(Q, t(A))
    r <- lap$y_gauss - drop(lap$X %*% phi[1:2])
    exact <- -0.5 * (lap$n_obs * log(2 * pi) + determinant(V)$modulus +
                       sum(r * solve(V, r)))
    fit <- inner_opt(laplace_pack(gaussian_obs, prec), phi, rep(0, lap$n_re), control = tight)
    expect_equal(fit$log_lik, as.numeric(exact), tolerance = 1e-8, info = name)
    expect_identical(fit$neg_log_lik, -fit$log_lik)
    # The posterior mean of the random effects is the inner optimum.
    post_mean <- sd_u^2 * solve(Q, t(A)) %*% solve(V, r)
    expect_equal(fit$inner_opt$solution, drop(post_mean), tolerance = 1e-8, info = name)
    expect_identical(fit$parameters, phi)
    expect_identical(fit$full_parameters, c(phi[1:2], fit$inner_opt$solution, phi[3:4]))
  }
})

test_that("derivatives of the log likelihood match finite differences", {
  cases <- list(
    poisson = list(obs = list(density = "poisson_obs", y = lap$y_count),
                   phi = c(0.3, 0.5, log(0.7))),
    binomial = list(obs = list(density = "binomial_obs", y = lap$y_count,
                               weights = lap$trials),
                    phi = c(-0.4, 0.6, log(0.8))),
    nbinom = list(obs = list(density = "nbinom_obs", extra = "nbinom_extra",
                             y = lap$y_count, scale = TRUE),
                  phi = c(0.3, 0.5, log(0.8), log(0.7))))
  precisions <- list(independent = c(1, 2, 0.5, 1.5), rw1 = rw1_precision(lap$n_re))
  for (case in names(cases)) for (prec in names(precisions)) {
    info <- paste(case, prec)
    pk <- laplace_pack(cases[[case]]$obs, precisions[[prec]])
    phi <- cases[[case]]$phi
    fit <- inner_opt(pk, phi, rep(0, lap$n_re), control = tight, full_output = TRUE)
    ref <- function(p) laplace_reference(pk, p, fit$inner_opt$solution)
    expect_equal(fit$log_lik, ref(phi)$log_lik, tolerance = 1e-8, info = info)
    expect_equal(fit$deriv$d_log_lik, fd_grad(function(p) ref(p)$log_lik, phi),
                 tolerance = 1e-5, info = info)
    expect_equal(fit$deriv$d_log_lik, -fit$deriv$d_neg_log_lik, info = info)
    # dU is the sensitivity of the inner optimum to c(beta, theta).
    expect_equal(fit$dU, fd_jacobian(function(p) ref(p)$gamma, phi),
                 tolerance = 1e-5, info = info)
    # Without the full output the derivatives come from Hessian-vector
    # products instead of the outer Hessian: the same table.
    light <- inner_opt(pk, phi, rep(0, lap$n_re), control = tight)
    expect_equal(light$deriv, fit$deriv, tolerance = 1e-10, info = info)
    expect_equal(light$log_lik, fit$log_lik, tolerance = 1e-12, info = info)
    # The outer Hessian is assembled from the inner one at the mode and the
    # entries of beta and theta: it is the joint density's whole Hessian there.
    expect_equal(as.matrix(fit$hessian$outer),
                 -as.matrix(joint_log_dens_hessian(clone_pack(pk@ptr), fit$full_parameters)),
                 tolerance = 1e-12, ignore_attr = TRUE, info = info)
    # The trace from H^-1 on the factor's pattern equals the one from the
    # columns of the square root of H^-1 on its wide pattern.
    wide <- laplace_pack(cases[[case]]$obs, precisions[[prec]], wide_patterns = TRUE)
    w <- inner_opt(wide, phi, rep(0, lap$n_re), control = tight, full_output = TRUE)
    by_columns <- trace_hinv_t(wide, w$full_parameters, w$half_H_inv,
                               wide@chol_inner_list$trace_columns)
    expect_equal(fit$trace3, by_columns, tolerance = 1e-8, info = info)
    expect_equal(w$trace3, by_columns, tolerance = 1e-8, info = info)
  }
})

test_that("results agree across 1, 2 and 4 threads", {
  phi <- c(0.3, 0.7, log(0.6), log(0.9))
  packs <- lapply(c(1L, 2L, 4L), function(nt)
    laplace_pack(gaussian_obs, rw1_precision(lap$n_re), num_threads = nt, groups = lap$group))
  fits <- lapply(packs, function(pk)
    inner_opt(pk, phi, rep(0, lap$n_re), control = tight, full_output = TRUE))
  # the light derivatives (Hessian-vector products) as well
  lights <- lapply(packs, function(pk) inner_opt(pk, phi, rep(0, lap$n_re), control = tight))
  # Relative to the largest entry: summation order moves entries that are
  # zero up to rounding.
  expect_agree <- function(a, b, info)
    expect_lte(max(abs(a - b)), 1e-10 * max(abs(b)), label = info)
  for (k in 2:3) {
    for (el in c("log_lik", "full_parameters", "trace3", "dU"))
      expect_agree(fits[[k]][[el]], fits[[1]][[el]], el)
    expect_agree(as.matrix(fits[[k]]$deriv), as.matrix(fits[[1]]$deriv), "deriv")
    expect_agree(as.matrix(lights[[k]]$deriv), as.matrix(fits[[1]]$deriv), "light deriv")
    expect_agree(as.matrix(fits[[k]]$hessian$outer), as.matrix(fits[[1]]$hessian$outer),
                 "outer Hessian")
  }
})

test_that("result lists have their elements in order", {
  pk <- laplace_pack(gaussian_obs, c(1, 2, 0.5, 1.5))
  phi <- c(0.3, 0.7, log(0.6), log(0.9))
  head <- c("log_lik", "neg_log_lik", "parameters", "full_parameters", "inner_opt")
  light <- inner_opt(pk, phi, rep(0, 4))
  expect_named(light, c(head, "deriv", "gradient", "hessian"))
  expect_identical(light$gradient, list(inner = NULL, outer = NULL))
  expect_named(light$hessian, "half_log_det")
  expect_named(light$inner_opt, c("fval", "solution", "iterations", "status",
                                  "trust.radius", "method", "converged"))
  expect_true(light$inner_opt$converged)
  expect_identical(light$inner_opt$method, "Sparse")
  expect_type(light$inner_opt$iterations, "integer")
  expect_s3_class(light$deriv, "data.frame")
  expect_named(light$deriv, c("d_det_upart", "d_det_tpart", "grad_theta", "grad_u",
                              "d_det", "d_neg_log_lik", "d_log_lik"))
  expect_identical(nrow(light$deriv), length(phi))
  expect_equal(light$log_lik, lap$n_re * 0.5 * log(2 * pi) - light$inner_opt$fval -
                 light$hessian$half_log_det)

  # By default H^-1 is returned on the factor's pattern only; the wide
  # matrices come with packs built with wide_patterns = TRUE.
  full <- inner_opt(pk, phi, rep(0, 4), full_output = TRUE)
  expect_named(full, c(head, "deriv", "H_inv", "trace3", "gradient", "hessian", "dU"))
  expect_named(full$hessian, c("inner", "outer", "chol_inner", "half_log_det"))
  expect_named(full$hessian$chol_inner, c("L1", "D", "perm", "perm_inv"))
  expect_identical(dim(full$dU), c(4L, 4L))
  expect_length(full$trace3, 8L)
  H <- as.matrix(full$hessian$inner)
  expect_equal(full$hessian$half_log_det, 0.5 * as.numeric(determinant(H)$modulus))
  selected <- as.matrix(full$H_inv) != 0
  expect_true(all(selected[H != 0]))
  expect_equal(as.matrix(full$H_inv)[selected], solve(H)[selected], tolerance = 1e-10)
  expect_identical(dim(full$hessian$outer), c(8L, 8L))
  expect_length(full$gradient$outer, 8L)

  wide <- inner_opt(laplace_pack(gaussian_obs, c(1, 2, 0.5, 1.5), wide_patterns = TRUE),
                    phi, rep(0, 4), full_output = TRUE)
  expect_named(wide, c(head, "deriv", "half_H_inv", "H_inv", "trace3", "gradient",
                       "hessian", "dU"))
  expect_named(wide$hessian$chol_inner, c("L1", "D", "perm", "perm_inv", "Linv"))
  expect_equal(as.matrix(wide$H_inv), solve(H), tolerance = 1e-10)
  expect_equal(as.matrix(Matrix::tcrossprod(wide$half_H_inv)), solve(H), tolerance = 1e-10)
  expect_equal(wide$deriv, full$deriv, tolerance = 1e-10)
  expect_equal(wide$trace3, full$trace3, tolerance = 1e-10)

  for (full_output in c(FALSE, TRUE)) {
    plain <- inner_opt(pk, phi, rep(0, 4), with_derivatives = FALSE,
                       full_output = full_output)
    expect_named(plain, c(head, "gradient", "hessian"))
    expect_named(plain$hessian$chol_inner, c("L1", "D", "perm", "perm_inv"))
    expect_identical(dim(plain$hessian$outer), c(0L, 0L))
    expect_length(plain$gradient$outer, 0L)
    expect_equal(plain$log_lik, light$log_lik)
  }
})

test_that("a singular inner Hessian gives a warning and NA likelihood values", {
  # A first-order random walk alone: the inner Hessian is the rank-deficient
  # precision itself, whose last pivot is exactly zero.
  re <- density_data(n_gamma = 3, n_theta = 1, precision = rw1_precision(3))
  pk <- ad_pack(random_pack(re, pack_config(transform_theta = TRUE)), num_threads = 1)
  expect_warning(
    fit <- inner_opt(pk, 0, rep(0, 3), full_output = TRUE),
    "inner_opt: non-positive or non-finite D; half_log_det not computed", fixed = TRUE)
  expect_identical(c(fit$log_lik, fit$neg_log_lik, fit$hessian$half_log_det),
                   rep(NA_real_, 3))
  expect_named(fit, c("log_lik", "neg_log_lik", "parameters", "full_parameters",
                      "inner_opt", "gradient", "hessian"))
  expect_length(fit$gradient$outer, 4L)
  expect_identical(dim(fit$hessian$outer), c(4L, 4L))
})

test_that("controls are read key by key and drive the optimiser", {
  pk <- laplace_pack(list(density = "poisson_obs", y = lap$y_count), c(1, 2, 0.5, 1.5))
  phi <- c(0.3, 0.5, log(0.7))
  run <- function(control, start = rep(0, 4), verbose = FALSE)
    inner_opt(pk, phi, start, control = control, with_derivatives = FALSE,
              verbose = verbose)
  default <- run(list())
  expect_identical(run(NULL), default)
  expect_identical(run(list(maxit = 100L, grad.tol = 0.001)), default)
  expect_warning(one <- run(list(maxit = 1)), "Exceeded max iterations", fixed = TRUE)
  expect_identical(one$inner_opt$iterations, 1L)
  # The routine itself takes NULL as no controls and converts atomic vectors.
  direct <- function(control)
    .Call(routine("inner_opt"), phi, rep(0, 4), pk, control, FALSE, FALSE, FALSE)
  expect_identical(direct(NULL)$inner_opt$solution, default$inner_opt$solution)
  expect_identical(direct(c(maxit = 1))$inner_opt$iterations, 1L)
  # The optimiser's own failures are R errors.
  expect_error(run(list(), start = rep(1000, 4)),
               "Function value at starting point is not finite.", fixed = TRUE)

  # One restart from the clamped start when the gradient stays large.
  restarts <- function(control) {
    out <- capture.output(suppressWarnings(invisible(run(control, start = rep(5, 4),
                                                         verbose = TRUE))))
    sum(grepl("restarting with gamma clamped to [-0.5, 0.5]", out, fixed = TRUE))
  }
  expect_identical(restarts(list(maxit = 1, restart.gamma.clamp = 0.5)), 1L)
  expect_identical(restarts(list(maxit = 1)), 0L)
})

test_that("controls are checked in R before the optimiser sees them", {
  pk <- laplace_pack(list(density = "poisson_obs", y = lap$y_count), c(1, 2, 0.5, 1.5))
  cases <- list(
    list(list(maxit = 0), "control$maxit must be a whole number >= 1, not 0"),
    list(list(maxit = 2.5), "control$maxit must be a whole number >= 1, not 2.5"),
    list(list(maxit = 1:2), "control$maxit must be a whole number >= 1, not 1, 2"),
    list(list(step.size = -1), "control$step.size must be a finite number > 0, not -1"),
    list(list(grad.tol = NaN), "control$grad.tol must be a finite number > 0, not NaN"),
    list(list(cg.tol = Inf), "control$cg.tol must be a finite number > 0, not Inf"),
    list(list(report.level = NA), "control$report.level must be a whole number >= 0, not NA"),
    list(list(contract.factor = 1),
         "control$contract.factor must be a finite number > 0 and < 1, not 1"),
    list(list(precond.ID = 2), "control$precond.ID must be a whole number >= 0 and <= 1, not 2"),
    list(list(precond.refresh = 0), "control$precond.refresh must be a whole number >= 1, not 0"),
    list(list(function.scale.factor = 0),
         "control$function.scale.factor must be a finite number > 0, not 0"),
    list(list(restart.gamma.clamp = -0.5),
         "control$restart.gamma.clamp must be a number (Inf for none) > 0, not -0.5"),
    list(list(trust.iter = "10"), "control$trust.iter must be a whole number >= 1, not 10"),
    list(list(step.size = 1e-3, min.step.size = 0.1),
         "control$min.step.size (0.1) must not exceed control$step.size (0.001)"),
    list(list(maxit = 5, maxit = 6), "control$maxit is given twice"),
    list(list(maxiter = 10),
         paste("unknown control \"maxiter\"; the controls are step.size, min.step.size,",
               "cg.tol, grad.tol, report.freq, report.level, header.freq, report.precision,",
               "maxit, contract.factor, expand.factor, contract.threshold,",
               "expand.threshold.rad, expand.threshold.ap, function.scale.factor,",
               "precond.refresh, precond.ID, trust.iter, restart.gamma.clamp,",
               "selected.inverse, factor, method")),
    list(list(factor = "dense"),
         'control$factor must be one of "auto", "supernodal", "columns", not dense'),
    list(list(method = "bfgs"),
         'control$method must be one of "auto", "newton", "trust", not bfgs'),
    list(list(selected.inverse = "dense"),
         'control$selected.inverse must be one of "auto", "supernodal", "columns", not dense'),
    list(list(selected.inverse = c("auto", "columns")),
         'control$selected.inverse must be one of "auto", "supernodal", "columns", not auto, columns'),
    list(list(3), "control elements must be named"),
    list(c(maxit = 3), "control must be a list, not numeric"))
  for (case in cases) {
    expect_error(inner_opt(pk, c(0.3, 0.5, log(0.7)), rep(0, 4), control = case[[1]]),
                 case[[2]], fixed = TRUE, info = case[[2]])
    expect_error(laplace_fit(pk, c(0.3, 0.5, log(0.7)), control = case[[1]]),
                 case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("an inner optimisation that has not converged gives NA with a warning", {
  # All-zero counts and random intercepts without a prior: the joint density
  # rises towards gamma = -Inf, and the optimiser stops where the gradient
  # is below grad.tol, reporting "Success".
  obs <- density_data(rep(0, lap$n_obs), X = lap$X, A = lap$A, density = "poisson_obs")
  unbounded <- ad_pack(tessivorn::obs_pack(obs), num_threads = 1)
  bounded <- laplace_pack(list(density = "poisson_obs", y = lap$y_count), c(1, 2, 0.5, 1.5))
  cases <- list(
    list(pack = bounded, par = c(0.3, 0.5, log(0.7)), control = list(maxit = 2),
         status = "Exceeded max iterations", message = "did not converge"),
    list(pack = unbounded, par = c(0.3, 0.5), control = list(),
         status = "Success", message = "may be unbounded"))
  for (case in cases) {
    info <- case$status
    expect_warning(fit <- inner_opt(case$pack, case$par, rep(0, lap$n_re),
                                    control = case$control),
                   sprintf("status \"%s\"", case$status), fixed = TRUE, info = info)
    expect_identical(fit$inner_opt$status, case$status, info = info)
    expect_false(fit$inner_opt$converged, info = info)
    expect_match(fit$inner_opt$message, case$message, fixed = TRUE, info = info)
    expect_identical(c(fit$log_lik, fit$neg_log_lik), c(NA_real_, NA_real_), info = info)
    expect_true(all(is.na(fit$deriv$d_log_lik)), info = info)
    expect_warning(ll <- laplace_log_lik(case$pack, case$par, rep(0, lap$n_re),
                                         control = case$control),
                   case$message, fixed = TRUE, info = info)
    expect_identical(as.numeric(ll), NA_real_, info = info)
    expect_identical(attr(ll, "status"), case$status, info = info)
    expect_identical(attr(ll, "gradient"), rep(NA_real_, length(case$par)), info = info)
  }
  # The unbounded problem: gamma has run far off, with a vanishing curvature.
  fit <- suppressWarnings(inner_opt(unbounded, c(0.3, 0.5), rep(0, lap$n_re),
                                    full_output = TRUE))
  expect_true(all(fit$inner_opt$solution < -3))
  # laplace_fit cannot start from such a point.
  expect_error(suppressWarnings(laplace_fit(unbounded, c(0.3, 0.5))),
               "cannot be evaluated at the start values: the inner optimisation stopped short",
               fixed = TRUE)
})

test_that("a collapsed trust region is accepted only where no visible decrease is left", {
  collapsed <- "Radius of trust region is less than stop.trust.radius"
  verdict <- function(status, g, h, fval)
    tessivorn:::inner_failure(list(inner_opt = list(status = status, iterations = 45L,
                                                    fval = fval),
                                   gradient = list(inner = g),
                                   hessian = list(inner = Matrix::Diagonal(x = h))))
  cases <- list(
    # Newton steps below 1e-6: a located optimum
    list(collapsed, c(1e-7, -1e-7), c(1, 1), 10, TRUE),
    # a step of 2e-6 in a value of 1.6e5: the decrease left (2e-11) is rounding
    list(collapsed, c(1.9e-5, 0), c(10.4, 1), 1.6e5, TRUE),
    # the same gradient in a value of order one is still a visible decrease
    list(collapsed, c(1.9e-5, 0), c(10.4, 1), 1, FALSE),
    # far from an optimum (the unbounded all-zero Poisson case)
    list(collapsed, c(5e-4, 5e-4), c(5e-4, 5e-4), 1.6e5, FALSE),
    # "Success" keeps its own rule: Newton steps up to 0.1
    list("Success", c(1e-3, 0), c(1, 1), 1, TRUE))
  for (case in cases) {
    reason <- verdict(case[[1]], case[[2]], case[[3]], case[[4]])
    expect_identical(is.null(reason), case[[5]], info = paste(case[[1]], case[[4]]))
  }
})

test_that("laplace_log_lik drives nlminb to the maximum likelihood of lme4", {
  skip_if_not_installed("lme4")
  pk <- laplace_pack(gaussian_obs, rep(1, lap$n_re))
  phi <- c(0.3, 0.7, log(0.6), log(0.9))
  ll <- laplace_log_lik(pk, phi, rep(0, lap$n_re), control = tight)
  fit <- inner_opt(pk, phi, rep(0, lap$n_re), control = tight)
  expect_identical(as.numeric(ll), fit$log_lik)
  expect_identical(attr(ll, "gradient"), fit$deriv$d_log_lik)
  expect_identical(attr(ll, "gamma"), fit$inner_opt$solution)

  gamma <- rep(0, lap$n_re)
  objective <- function(p) {
    ll <- laplace_log_lik(pk, p, gamma, control = tight)
    gamma <<- attr(ll, "gamma")
    -as.numeric(ll)
  }
  gradient <- function(p) -attr(laplace_log_lik(pk, p, gamma, control = tight), "gradient")
  opt <- nlminb(rep(0, 4), objective, gradient)
  d <- data.frame(y = lap$y_gauss, x = lap$X[, 2], g = factor(lap$group))
  ref <- lme4::lmer(y ~ x + (1 | g), data = d, REML = FALSE)
  expect_equal(-opt$objective, as.numeric(stats::logLik(ref)), tolerance = 1e-8)
  expect_equal(opt$par[1:2], unname(lme4::fixef(ref)), tolerance = 1e-4)
  sds <- as.data.frame(lme4::VarCorr(ref))$sdcor
  expect_equal(exp(opt$par[3:4]), sds[2:1], tolerance = 1e-4)
})

test_that("fun_obj_fdfh is the negative joint log density with its derivatives", {
  pk <- laplace_pack(gaussian_obs, rw1_precision(lap$n_re), num_threads = 2,
                     groups = lap$group)
  phi <- c(0.3, 0.7, log(0.6), log(0.9))
  gamma <- c(-0.3, 0.1, 0.4, 0.2)
  x <- c(phi[1:2], gamma, phi[3:4])
  plain <- clone_pack(pk@ptr)
  in_gamma <- 2 + seq_len(lap$n_re)
  for (inner in c(TRUE, FALSE)) {
    idx <- if (inner) in_gamma else seq_along(x)
    out <- fun_obj_fdfh(pk, phi, gamma, inner = inner)
    expect_named(out, c("f", "grad", "hessian"))
    expect_equal(out$f, -joint_log_dens(plain, x), tolerance = 1e-12)
    expect_equal(out$grad, -joint_log_dens_grad(plain, x)[idx], tolerance = 1e-12)
    expect_s4_class(out$hessian, "dgCMatrix")
    expect_equal(as.matrix(out$hessian),
                 -as.matrix(joint_log_dens_hessian(plain, x))[idx, idx],
                 tolerance = 1e-12, ignore_attr = TRUE)
  }

  # The latch would lift the team to the largest size used so far.
  old <- Sys.getenv(c("OMP_PLACES", "TESSIVORN_CLAMP_TEAM_THREADS"), unset = NA)
  Sys.setenv(OMP_PLACES = "", TESSIVORN_CLAMP_TEAM_THREADS = "0")
  on.exit(for (v in names(old))
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
  out <- capture.output(invisible(fun_obj_fdfh(pk, phi, gamma, verbose = TRUE)))
  expect_identical(out[1], "fun_obj_fdfh: inner, threads = 2, shards = 6, nvars = 4")
  expect_match(out, "thread_groups: [0]=3 [1]=3", fixed = TRUE, all = FALSE)
  expect_match(out, " OMP_PLACES=(unset) ", fixed = TRUE, all = FALSE)
  expect_identical(out[length(out)], "fun_obj_fdfh: done")
})

test_that("the random-effect density's inner Hessian is reused only at the same hyper-parameters", {
  # Its Hessian in the random effects depends on theta alone, so an inner
  # step at the same theta reuses it; at another theta it must be evaluated
  # again. A fresh copy of the pack is the reference at every point.
  pk <- laplace_pack(gaussian_obs, rw1_precision(lap$n_re))
  steps <- list(list(phi = c(0.3, 0.7, log(0.6), log(0.9)), gamma = c(-0.3, 0.1, 0.4, 0.2)),
                list(phi = c(0.3, 0.7, log(0.6), log(0.9)), gamma = c(0.5, -0.2, 0.1, 0.3)),
                list(phi = c(0.3, 0.7, log(0.6), log(1.7)), gamma = c(0.5, -0.2, 0.1, 0.3)),
                list(phi = c(0.1, 0.2, log(0.6), log(1.7)), gamma = c(0.2, 0.2, -0.1, 0.1)))
  for (k in seq_along(steps)) {
    st <- steps[[k]]
    fresh <- pk
    fresh@ptr <- clone_pack(pk@ptr)
    assign_threads(fresh@ptr, 1)
    expect_identical(fun_obj_fdfh(pk, st$phi, st$gamma), fun_obj_fdfh(fresh, st$phi, st$gamma),
                     info = paste("step", k))
  }
})

test_that("sizes, lengths and thread assignment are checked first", {
  pk <- laplace_pack(gaussian_obs, c(1, 2, 0.5, 1.5))
  phi <- c(0.3, 0.7, log(0.6), log(0.9))
  calls <- list(
    inner_opt = function(pk, par, gam) inner_opt(pk, par, gam),
    fun_obj_fdfh = function(pk, par, gam) fun_obj_fdfh(pk, par, gam))
  unassigned <- pk
  unassigned@ptr <- clone_pack(pk@ptr)
  for (f in names(calls)) {
    call <- calls[[f]]
    expect_error(call(pk, phi[-1], rep(0, 4)),
                 "parameters has length 3 but the pack has 4 fixed effects and hyper-parameters", fixed = TRUE, info = f)
    expect_error(call(pk, phi, rep(0, 3)),
                 "gamma has length 3 but the pack has 4 random effects", fixed = TRUE, info = f)
    expect_error(call(unassigned, phi[-1], rep(0, 4)),
                 "OpenMP thread assignment missing; call ad_pack(..., num_threads=) before inner_opt or trace_hinv_t",
                 fixed = TRUE, info = f)
  }

  fixed_only <- list(
    tessivorn::obs_pack(density_data(lap$y_gauss, X = lap$X, n_theta = 1,
                                     density = "gaussian_obs")),
    parameter_pack(density_data(lap$y_gauss, n_beta = 2, n_theta = 1,
                                density = "gaussian_extra")))
  pk0 <- ad_pack(tessivorn::combine_packs(fixed_only), num_threads = 1)
  for (call in calls)
    expect_error(call(pk0, c(0, 0, 1), numeric()), "the pack has no random effects to optimise over", fixed = TRUE)
})

test_that("corrupted maps and sizes are R errors, not crashes", {
  skip_if_not_installed("callr")
  # One fresh process for all cases: a crash fails the callr::r() call.
  got <- callr::r(function(setup) {
    env <- new.env()
    eval(setup, env)
    eval(quote({
      pk <- ad_pack(combine_packs(obs_pack(obs, cfg), random_pack(re, cfg)), num_threads = 1)
      # A new pack reads the (corrupted) slots when it is first resolved.
      reset <- function(pk) {
        pk@ptr <- clone_pack(pk@ptr)
        assign_threads(pk@ptr, 1)
        pk
      }
      cases <- list(
        quote({pk@map_inner$global[1] <- 1e6; inner_opt(reset(pk), c(0, 1), rep(0, 3))}),
        quote({pk@map_outer$local[1] <- 99
               fun_obj_fdfh(reset(pk), c(0, 1), rep(0, 3), inner = FALSE)}),
        quote({pk@sizes[["gamma"]] <- 5; fun_obj_fdfh(reset(pk), c(0, 1), rep(0, 5))}),
        quote({pk@sizes[["gamma"]] <- 5; inner_opt(reset(pk), c(0, 1), rep(0, 5))}))
      vapply(cases, function(code) tryCatch({eval(code); "no error"},
                                            error = conditionMessage), "")
    }), env)
  }, args = list(setup = crash_setup))
  expect_match(got[1], "inner_opt: the Hessian map of shard 1 sends entry 1 to cell 1000000, outside the ", fixed = TRUE)
  expect_match(got[2], "hessian map local index 99 out of range [0, ", fixed = TRUE)
  expect_match(got[3:4], "sizes")
})

test_that("verbose inner_opt reports its steps in order", {
  pk <- laplace_pack(gaussian_obs, rep(1, lap$n_re))
  phi <- c(0.3, 0.7, log(0.6), log(0.9))
  # the Newton search ends with the factor at its solution; the trust
  # region's solution is factorised afterwards
  search <- list(
    newton = "^inner_opt: Newton iterations=[0-9]+ fval=-?[0-9]+\\.[0-9]{6}$",
    trust = c("^inner_opt: opt\\.run\\(\\) starting \\(first get_fdfh\\)\\.\\.\\.$",
              "^inner_opt: opt\\.run\\(\\) done iters=[0-9]+ fval=-?[0-9]+\\.[0-9]{6}$",
              "^inner_opt: chol_update starting\\.\\.\\.$",
              "^inner_opt: chol_update done log_det=-?[0-9]+\\.[0-9]{6}$"))
  for (method in names(search)) {
    out <- capture.output(invisible(inner_opt(pk, phi, rep(0, lap$n_re), verbose = TRUE,
                                              control = list(method = method))))
    steps <- grep("^inner_opt: ", out, value = TRUE)
    expected <- c(
      "^inner_opt: threads = 1, shards = 3, params = 8 \\(beta = 2, gamma = 4, theta = 2\\)$",
      "^inner_opt: constructing AD_Func_Opt \\(hess maps\\)\\.\\.\\.$",
      "^inner_opt: AD_Func_Opt done nnz=[0-9]+$",
      "^inner_opt: entering CppadParallelScope\\.\\.\\.$",
      search[[method]],
      "^inner_opt: inner search done; outer get_fdfh next \\(1 threads\\)$",
      "^inner_opt: outer get_fdfh done$",
      "^inner_opt: trace_hinv_t next \\(1 threads\\)$",
      "^inner_opt: leaving CppadParallelScope \\(teardown next\\)\\.\\.\\.$",
      "^inner_opt: parallel block ended$",
      "^inner_opt: finished$")
    expect_length(steps, length(expected))
    for (k in seq_along(expected)) expect_match(steps[k], expected[k], info = paste(method, k))
    expect_true(any(out == "CppadParallelScope: setup num_threads=1"), info = method)
    expect_true(any(grepl("^inner_opt get_fdfh: before OpenMP threads=1 Nparams=8", out)),
                info = method)
  }
})

test_that("laplace_fit maximises the Laplace log likelihood", {
  pk <- laplace_pack(gaussian_obs, rep(1, lap$n_re))
  start <- c(0.3, 0.7, log(0.6), log(0.9))
  fit <- laplace_fit(pk, start, control = tight)
  expect_identical(fit$convergence, 0L)
  expect_lt(max(abs(fit$gradient)), 1e-4)
  expect_gt(fit$log_lik, inner_opt(pk, start, rep(0, lap$n_re))$log_lik)
  at_optimum <- inner_opt(pk, fit$par, fit$gamma, control = tight)
  expect_equal(fit$log_lik, at_optimum$log_lik, tolerance = 1e-10)
  expect_error(laplace_fit(pk, start[-1]), "start must have length 4, not 3", fixed = TRUE)
  expect_error(laplace_fit(pk, start, gamma = 1), "gamma must have length 4, not 1",
               fixed = TRUE)
  expect_error(laplace_fit(pk@ptr, start), "pack must be an ad_pack object", fixed = TRUE)
})

test_that("a thread limit below the pack's thread count is an error, not a partial sum", {
  skip_if_not_installed("callr")
  got <- callr::r(function() {
    suppressPackageStartupMessages(library(tessivorn))
    g <- rep(1:4, each = 3)
    A <- Matrix::sparseMatrix(i = seq_along(g), j = g, x = 1)
    obs <- density_data(c(1, 3, 0, 2, 4, 1, 2, 5, 3, 0, 6, 2), X = rep(1, 12), A = A,
                        n_theta = 1, density = "poisson_obs")
    re <- density_data(n_beta = 1, n_gamma = 4, n_theta = 1, theta_map = 1,
                       precision = rep(1, 4))
    cfg <- pack_config(transform_theta = TRUE)
    m <- ad_pack(combine_packs(obs_pack(obs, cfg, groups = g %% 2), random_pack(re, cfg)),
                 num_threads = 2)
    msg <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
    c(fdfh = msg(fun_obj_fdfh(m, c(0.5, 0), rep(0, 4))),
      opt = msg(inner_opt(m, c(0.5, 0), rep(0, 4))))
  }, env = c(callr::rcmd_safe_env(), OMP_THREAD_LIMIT = "1"))
  expect_identical(got[["fdfh"]], "inner_opt get_fdfh: OpenMP started 1 threads but 2 are needed")
  expect_match(got[["opt"]], "OpenMP started 1 threads but 2 are needed", fixed = TRUE)
})

test_that("laplace_fit steps back from points outside the scale's domain", {
  # Standard deviations on their natural scale: nlminb's first steps can make
  # one negative, where the inner problem has no finite value.
  group <- factor(rep(1:3, each = 2))
  y <- c(1.1, 0.7, 2.0, 2.4, 0.2, -0.1)
  A <- Matrix::sparse.model.matrix(~ 0 + group)
  sizes <- list(n_beta = 1, n_gamma = 3, n_theta = 2)
  terms <- list(
    obs = density_data(y, X = rep(1, 6), A = A, n_theta = 2, density = "gaussian_obs"),
    norm = do.call(density_data, c(list(y, theta_map = 1, density = "gaussian_extra"), sizes)),
    random = do.call(density_data, c(list(theta_map = 2, precision = rep(1, 3)), sizes)))
  fit_on <- function(transform, start) {
    config <- pack_config(transform_theta = transform)
    pack <- tessivorn::combine_packs(
      tessivorn::obs_pack(terms$obs, config, groups = group),
      parameter_pack(terms$norm, config), random_pack(terms$random, config))
    laplace_fit(ad_pack(pack), start)
  }
  natural <- fit_on(FALSE, c(1, 0.5, 0.7))
  logged <- fit_on(TRUE, c(1, log(0.5), log(0.7)))
  expect_identical(natural$convergence, 0L)
  expect_equal(natural$log_lik, logged$log_lik, tolerance = 1e-8)
  expect_equal(log(natural$par[2:3]), logged$par[2:3], tolerance = 1e-4)
  # At the start itself a failure is the caller's error.
  expect_error(fit_on(FALSE, c(1, -0.5, 0.7)))
})
