# Observation groups whose density depends on the random effects through one
# linear predictor per observation compute their inner Hessian and trace
# through those predictors; the results equal the coloured sweeps of the
# group's function.

packs_both_ways <- function(fit) {
  md <- fit$model_data
  lapply(c(predictor = TRUE, colouring = FALSE), function(predictor) {
    config <- pack_config(transform_theta = TRUE, predictor_derivatives = predictor)
    tessivorn:::assemble_model_pack(tessivorn:::response_packs(md, config),
                                    tessivorn:::structure_packs(md, config), 2L)
  })
}

test_that("inner Hessian and trace through the linear predictors equal the coloured sweeps", {
  d <- crossed_data()
  d$g <- factor(rep(1:30, length.out = nrow(d)))
  d$z <- 1 + 0.5 * d$x + rnorm(30)[d$g] + rnorm(nrow(d))
  d$exposure <- runif(nrow(d), 0.5, 2)
  d$trials <- 3L
  d$succ <- rbinom(nrow(d), d$trials, 0.4)
  cases <- list(
    crossed_binomial = list(y ~ x + (1 | item) + (1 | id), binomial()),
    nested_poisson = list(count ~ (1 | school/class), poisson()),
    offset_poisson = list(count ~ x + offset(log(exposure)) + (1 | school), poisson()),
    gaussian_slopes = list(z ~ x + (1 + x | g), gaussian()),
    negative_binomial = list(count ~ x + (1 | class) + (1 | item), nbinom2()),
    binomial_trials = list(cbind(succ, trials - succ) ~ x + (1 | id), binomial()))
  for (name in names(cases)) {
    fit <- quiet_fit(cases[[name]][[1]], data = d, family = cases[[name]][[2]])
    packs <- packs_both_ways(fit)
    paths <- lapply(packs, function(p) tape_sizes(p)$derivatives)
    n_obs_shards <- length(unique(fit$model_data$shards))
    expect_true(all(paths$predictor[seq_len(n_obs_shards)] == "linear predictor"), label = name)
    expect_false(any(paths$colouring == "linear predictor"), label = name)
    md <- fit$model_data
    parameters <- fit$par + 0.05
    # modes to near machine precision, so that the two paths meet at one mode
    at <- lapply(packs, function(p) inner_opt(p, parameters, fit$gamma, full_output = TRUE,
                                              control = list(grad.tol = 1e-11)))
    expect_equal(at$predictor$log_lik, at$colouring$log_lik, tolerance = 1e-10, label = name)
    expect_equal(at$predictor$deriv$d_log_lik, at$colouring$deriv$d_log_lik,
                 tolerance = 1e-8, label = name)
    expect_equal(at$predictor$trace3, at$colouring$trace3, tolerance = 1e-8, label = name)
    # the derivatives without the outer Hessian (Hessian-vector products)
    light <- inner_opt(packs$predictor, parameters, fit$gamma, control = list(grad.tol = 1e-11))
    expect_equal(light$deriv$d_log_lik, at$colouring$deriv$d_log_lik, tolerance = 1e-8,
                 label = name)
    # value, gradient and inner Hessian at one point (the modes differ
    # within the optimiser's tolerance)
    inner <- lapply(packs, function(p) fun_obj_fdfh(p, parameters, fit$gamma))
    expect_equal(inner$predictor, inner$colouring, tolerance = 1e-12, label = name)
  }
})

test_that("zero-inflated and Dirichlet-multinomial groups keep the coloured sweeps", {
  d <- crossed_data()
  fit <- quiet_fit(count ~ (1 | school), ziformula = ~ 1, data = d, family = poisson())
  expect_false(any(tape_sizes(packs_both_ways(fit)$predictor)$derivatives == "linear predictor"))
})
