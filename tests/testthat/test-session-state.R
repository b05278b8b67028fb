# A fit leaves the R session as it found it: OpenMP's defaults for other
# OpenMP code, R's random-number state, and the session itself after an
# interrupt, which always ends the call.

test_that("fits and the OpenMP warm-up leave the session's OpenMP defaults as they were", {
  d <- frontend_data(n = 48)
  original <- test_probe("omp_defaults")
  on.exit(test_probe("omp_defaults", original$max_threads), add = TRUE)
  set_to <- test_probe("omp_defaults", 3L)
  steps <- list(
    fit_1_thread = function() quiet_fit(y ~ x + (1 | a), data = d, family = poisson),
    fit_2_threads = function() quiet_fit(y ~ x + (1 | a), data = d, family = poisson,
                                         control = tessivorn_control(threads = 2)),
    warm_up = function() tessivorn:::warm_openmp())
  for (step in names(steps)) {
    steps[[step]]()
    expect_identical(test_probe("omp_defaults"), set_to, info = step)
  }
})

test_that("every routine that opens a parallel region leaves the OpenMP defaults as they were", {
  original <- test_probe("omp_defaults")
  on.exit(test_probe("omp_defaults", original$max_threads), add = TRUE)
  # Poisson counts in 4 groups, one observation shard per group, on 2 threads
  group <- rep(1:4, each = 3)
  obs <- density_data(c(1, 3, 0, 2, 4, 1, 2, 5, 3, 0, 6, 2),
                      X = cbind(1, seq(-1, 1, length.out = 12)),
                      A = Matrix::sparseMatrix(i = 1:12, j = group, x = 1), n_theta = 1,
                      density = "poisson_obs")
  re <- density_data(n_beta = 2, n_gamma = 4, n_theta = 1, precision = rep(1, 4))
  cfg <- pack_config(transform_theta = TRUE)
  pk <- ad_pack(combine_packs(tessivorn::obs_pack(obs, cfg, groups = group),
                              tessivorn::random_pack(re, cfg)),
                num_threads = 2, wide_patterns = TRUE)
  phi <- c(0.3, 0.2, log(0.7))
  mode <- inner_opt(pk, phi, rep(0, 4), full_output = TRUE)
  trace_args <- list(pk, mode$full_parameters, mode$half_H_inv,
                     pk@chol_inner_list$trace_columns)
  d <- frontend_data(n = 48)
  fit <- quiet_fit(y ~ x + (1 | a), data = d, family = poisson,
                   control = tessivorn_control(threads = 2))
  set_to <- test_probe("omp_defaults", 3L)
  steps <- list(
    inner_opt = function() inner_opt(pk, phi, rep(0, 4)),
    inner_opt_full = function() inner_opt(pk, phi, rep(0, 4), full_output = TRUE),
    laplace_log_lik = function() laplace_log_lik(pk, phi, rep(0, 4)),
    fun_obj_fdfh = function() fun_obj_fdfh(pk, phi, rep(0, 4)),
    trace_hinv_t = function() do.call(trace_hinv_t, trace_args),
    profile_shard_trace3_times = function() do.call(profile_shard_trace3_times, trace_args),
    laplace_fit = function() laplace_fit(pk, c(0, 0, 0)),
    latch_threads = function() latch_threads(4),
    refit = function() quietly(refit(fit, d$y)),
    profile = function() quietly(profile(fit, which = 1)),
    failed_evaluation = function() try(inner_opt(pk, c(phi[1:2], 1e308), rep(0, 4)),
                                       silent = TRUE))
  for (step in names(steps)) {
    steps[[step]]()
    expect_identical(test_probe("omp_defaults"), set_to, info = step)
  }
})

test_that("the library's routines leave R's random-number state alone", {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = globalenv())
  on.exit(if (had_seed) assign(".Random.seed", seed, envir = globalenv()), add = TRUE)
  if (had_seed) rm(".Random.seed", envir = globalenv())
  pk <- tessivorn::obs_pack(density_data(y = c(1, 4), X = cbind(c(1, 1)), density = "poisson_obs"))
  joint_log_dens(pk, 0.3)
  latch_threads(1)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
})

test_that("interrupts at random times end a long fit at once and the session fits on", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  session <- callr::r_session$new()
  on.exit(session$close(), add = TRUE)
  small_fit <- function() {
    d <- data.frame(g = factor(rep(1:6, each = 10)), x = seq(-1, 1, length.out = 60))
    d$y <- rep(c(0, 2, 1, 4, 3, 1), 10)
    suppressWarnings(suppressMessages(
      tessivorn::tessivorn(y ~ x + (1 | g), data = d, family = poisson)))$log_lik
  }
  before <- session$run(small_fit)
  # a random walk over 2,000 times written in a basis of its constrained
  # space takes minutes: every interrupt must end it
  long_fit <- function() {
    set.seed(2)
    d <- data.frame(t = 1:2000, y = rpois(2000, 3))
    tryCatch({
      tessivorn::tessivorn(y ~ t + rw2(t), data = d, family = poisson,
                           control = tessivorn::tessivorn_control(constraints = "basis"))
      "finished"
    }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
  }
  set.seed(11)
  for (wait in runif(3, 0.5, 4)) {
    session$call(long_fit)
    Sys.sleep(wait)
    session$interrupt()
    started <- Sys.time()
    expect_identical(session$poll_process(10000), "ready")
    expect_lt(as.numeric(Sys.time() - started, units = "secs"), 2)
    expect_identical(session$read()$result, "interrupted")
  }
  expect_identical(session$run(small_fit), before)
})
