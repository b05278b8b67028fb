# Random-effect terms with a structured precision sum_k c_k(theta) Q_k
# compute their inner Hessian and trace from the parts Q_k; the results equal
# the sweeps of the term's function, and the Laplace gradient equals finite
# differences of the log likelihood.

structured_packs_both_ways <- function(fit) {
  md <- fit$model_data
  lapply(c(closed = TRUE, swept = FALSE), function(closed) {
    config <- pack_config(transform_theta = TRUE, structured_derivatives = closed)
    tessivorn:::assemble_model_pack(tessivorn:::response_packs(md, config),
                                    tessivorn:::structure_packs(md, config), 2L)
  })
}

# Largest difference relative to the largest entry (at least 1): entries
# near zero, such as a gradient at a bound, differ in their last digits.
expect_close <- function(actual, expected, tolerance, label) {
  expect_lt(max(abs(actual - expected)) / max(1, abs(expected)), tolerance, label = label)
}

structured_cases <- function() {
  skip_if_not_installed("fmesher")
  set.seed(3)
  dt <- spde_data(120, times = 2001:2004)
  dt$count <- rpois(nrow(dt), exp(0.2 + 0.5 * sin(3 * dt$x)))
  mesh <- fmesher::fm_mesh_2d(cbind(dt$x, dt$y), max.edge = c(0.45, 0.8), cutoff = 0.15)
  series <- data.frame(g = factor(rep(1:6, each = 8)), time = rep(1:8, 6), x = rnorm(48))
  series$y <- rpois(48, exp(0.3 + 0.4 * series$x))
  grid <- adjacency(6, cbind(1:5, 2:6))
  areas <- data.frame(region = factor(rep(1:6, 5)), x = rnorm(30))
  areas$y <- rpois(30, exp(0.5 + 0.3 * areas$x))
  list(
    spde = list(count ~ w + spde(x, y, mesh = mesh), dt, poisson()),
    space_time_ar1 = list(count ~ w + spde(x, y, mesh = mesh, time = year), dt, poisson()),
    space_time_iid = list(count ~ w + spde(x, y, mesh = mesh, time = year,
                                           time_structure = "iid"), dt, poisson()),
    ar1 = list(y ~ x + ar1(factor(time) + 0 | g), series, poisson()),
    bym2 = list(y ~ x + bym2(region, grid), areas, poisson()),
    us = list(Reaction ~ Days + us(1 + Days | Subject), lme4::sleepstudy, gaussian()))
}

test_that("closed-form inner Hessian and trace of structured terms equal the sweeps", {
  skip_if_not_installed("lme4")
  cases <- structured_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- quiet_fit(case[[1]], data = case[[2]], family = case[[3]])
    packs <- structured_packs_both_ways(fit)
    paths <- lapply(packs, function(p) tape_sizes(p)$derivatives)
    expect_true("structured precision" %in% paths$closed, label = name)
    expect_false("structured precision" %in% paths$swept, label = name)
    parameters <- fit$par + 0.05
    at <- lapply(packs, function(p) inner_opt(p, parameters, fit$gamma, full_output = TRUE,
                                              control = list(grad.tol = 1e-11)))
    expect_equal(at$closed$log_lik, at$swept$log_lik, tolerance = 1e-10, label = name)
    expect_close(at$closed$trace3, at$swept$trace3, 1e-8, name)
    expect_close(at$closed$deriv$d_log_lik, at$swept$deriv$d_log_lik, 1e-8, name)
    inner <- lapply(packs, function(p) fun_obj_fdfh(p, parameters, fit$gamma))
    expect_equal(inner$closed, inner$swept, tolerance = 1e-12, label = name)
  }
})

test_that("the Laplace gradient through the closed form equals finite differences", {
  skip_if_not_installed("numDeriv")
  # hyper-parameters inside their range (bym2's phi reaches its bound here)
  cases <- structured_cases()[c("space_time_ar1", "ar1")]
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- quiet_fit(case[[1]], data = case[[2]], family = case[[3]])
    pack <- structured_packs_both_ways(fit)$closed
    parameters <- fit$par + 0.1
    log_lik <- function(p)
      inner_opt(pack, p, fit$gamma, control = list(grad.tol = 1e-11))$log_lik
    at <- inner_opt(pack, parameters, fit$gamma, control = list(grad.tol = 1e-11))
    expect_equal(at$deriv$d_log_lik, numDeriv::grad(log_lik, parameters), tolerance = 1e-6,
                 label = name)
  }
})
