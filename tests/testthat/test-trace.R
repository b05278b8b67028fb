# The third-derivative trace 1/2 tr(S S' d(Hessian_gamma)/dx_j): against
# finite differences of the Hessian, across thread counts and per-shard column
# lists; the timing routine's status messages; malformed inputs.

# Poisson counts with an intercept and a slope, three random intercepts, an
# exponential prior on their sd. Parameters: beta (2), gamma (3), theta (1).
# Shards: observations 1-3, observations 4-6, random effects, prior.
trace_pack <- function(compact_tape = TRUE) {
  g <- factor(c(1, 1, 2, 2, 3, 3))
  z <- c(-1, 0.5, 0, 1, -0.5, 0.3)
  obs <- density_data(y = c(2, 3, 0, 1, 4, 6), X = cbind(1, z),
                      A = Matrix::sparse.model.matrix(~ 0 + g), n_theta = 1,
                      density = "poisson_obs")
  re <- density_data(n_beta = 2, n_gamma = 3, n_theta = 1, precision = rep(1, 3))
  prior <- density_data(y = 1, n_beta = 2, n_gamma = 3, n_theta = 1,
                        density = "exp_prior")
  cfg <- pack_config(compact_tape = compact_tape)
  # the exported builders (test helpers reuse some of these names)
  tessivorn::combine_packs(tessivorn::obs_pack(obs, cfg, groups = c(1, 1, 1, 2, 2, 2)),
                           random_pack(re, cfg), parameter_pack(prior, cfg))
}
trace_x <- c(0.3, -0.2, 0.4, -0.1, 0.2, 0.9)
trace_gamma <- 3:5

gamma_hessian <- function(pk, x, shards = NULL) {
  as.matrix(joint_log_dens_hessian(pk, x, shards))[trace_gamma, trace_gamma]
}

# A square root S of H^{-1} (S S' = H^{-1}, H the negative Hessian in gamma);
# `rotate` turns the Cholesky factor so every column spans all random effects.
inverse_root <- function(pk, x, rotate = TRUE) {
  S <- t(chol(solve(-gamma_hessian(pk, x))))
  if (rotate) S <- S %*% qr.Q(qr(matrix(c(2, 1, 0, -1, 3, 1, 0.5, -1, 2), 3)))
  nz <- which(S != 0, arr.ind = TRUE)
  Matrix::sparseMatrix(i = nz[, 1], j = nz[, 2], x = S[nz], dims = dim(S))
}

# LinvPtColumns: column s lists (0-based) the columns of S shard s needs.
column_lists <- function(lists, n_cols) {
  Matrix::sparseMatrix(i = unlist(lists) + 1L, j = rep(seq_along(lists), lengths(lists)),
                       dims = c(n_cols, length(lists)))
}
all_columns <- function(n_shards = 4L) column_lists(rep(list(0:2), n_shards), 3L)

# Central differences of the Hessian of the selected shards.
fd_trace <- function(pk, x, S, shards = NULL, h = 1e-5) {
  SSt <- as.matrix(Matrix::tcrossprod(S))
  vapply(seq_along(x), function(j) {
    e <- replace(numeric(length(x)), j, h)
    dH <- (gamma_hessian(pk, x + e, shards) - gamma_hessian(pk, x - e, shards)) / (2 * h)
    sum(SSt * dH) / 2
  }, numeric(1))
}

test_that("the trace matches finite differences for compact and full tapes, on 1 or 2 threads", {
  for (compact in c(TRUE, FALSE)) {
    pk <- trace_pack(compact)
    S <- inverse_root(pk, trace_x)
    expected <- fd_trace(pk, trace_x, S)
    expect_gt(min(abs(expected)), 1e-3)

    assign_threads(pk, 1)
    one <- trace_hinv_t(pk, trace_x, S, all_columns())
    expect_equal(one, expected, tolerance = 1e-6, info = paste("compact", compact))

    assign_threads(pk, 2, owners = c(1, 2, 2, 1))
    two <- trace_hinv_t(pk, trace_x, S, all_columns())
    expect_equal(two, one, tolerance = 1e-10, info = paste("compact", compact))
    # h reaches only shards that trace from values of H^{-1}; these do not
    expect_equal(trace_hinv_t(pk, trace_x, S, all_columns(), h = c(1, 2, 3)), two,
                 tolerance = 1e-10)
  }
})

test_that("each shard traces only the columns listed for it", {
  pk <- trace_pack()
  assign_threads(pk, 1)
  S <- inverse_root(pk, trace_x)
  only_random <- column_lists(list(integer(0), integer(0), 0:2, integer(0)), 3L)
  expect_equal(trace_hinv_t(pk, trace_x, S, only_random),
               fd_trace(pk, trace_x, S, shards = 3), tolerance = 1e-6)

  # With a diagonal S, the observation shards need only the columns of their
  # own random effects and the prior none.
  D <- inverse_root(pk, trace_x, rotate = FALSE)
  own <- column_lists(list(0:1, 1:2, 0:2, integer(0)), 3L)
  expect_equal(trace_hinv_t(pk, trace_x, D, own),
               trace_hinv_t(pk, trace_x, D, all_columns()), tolerance = 1e-12)
})

test_that("trace_hinv_t needs owner threads and a full parameter vector", {
  pk <- trace_pack()
  S <- inverse_root(pk, trace_x)
  expect_error(trace_hinv_t(pk, trace_x, S, all_columns()),
               "OpenMP thread assignment missing; call ad_pack(..., num_threads=) before inner_opt or trace_hinv_t",
               fixed = TRUE)
  assign_threads(pk, 1)
  expect_error(trace_hinv_t(pk, trace_x[-1], S, all_columns()),
               "x has length 5 but the pack has 6 parameters", fixed = TRUE)
  # A shard that cannot compute its part fails the whole trace: a partial
  # sum would be a wrong derivative that looks right.
  tall <- Matrix::sparseMatrix(i = c(1, 4, 2, 3), j = c(1, 1, 2, 3), x = 1, dims = c(4, 3))
  failures <- list(
    list(S = S, cols = all_columns(2L),
         text = "shard 2 failed: trace: LinvPtColumns p too short for shard_index (code 5)"),
    list(S = S, cols = column_lists(list(3L, 0L, 0L, 0L), 4L),
         text = "shard 0 failed: trace: LinvPt column index out of range (code 9)"),
    list(S = tall, cols = all_columns(),
         text = "failed: trace: LinvPt row index out of range (gamma) (code 14)"))
  for (f in failures)
    expect_error(trace_hinv_t(pk, trace_x, f$S, f$cols), f$text, fixed = TRUE)
  # a row short: the last random effect would count as a zero row
  expect_error(trace_hinv_t(pk, trace_x, S[-3, ], all_columns()),
               "LinvPt has 2 rows but the pack has 3 random effects", fixed = TRUE)
  expect_error(profile_shard_trace3_times(pk, trace_x, S[-3, ], all_columns()),
               "LinvPt has 2 rows but the pack has 3 random effects", fixed = TRUE)
  # a column for a fifth shard would be ignored
  expect_error(trace_hinv_t(pk, trace_x, S, all_columns(5L)),
               "LinvPtColumns has 5 columns but the pack has 4 shards", fixed = TRUE)
})

test_that("profile_shard_trace3_times times every shard and reports kernel failures", {
  pk <- trace_pack()
  S <- inverse_root(pk, trace_x)
  times <- profile_shard_trace3_times(pk, trace_x, S, all_columns(), n_rep = 2L, n_warmup = 1L)
  expect_length(times, 4L)
  expect_true(all(is.finite(times) & times >= 0))
  # the prior has no listed column and returns at once
  empty <- profile_shard_trace3_times(pk, trace_x, S, column_lists(list(0:2, 0:2, 0:2, NULL), 3L))
  expect_true(empty[4] >= 0)

  counts <- list(list(n_rep = 0L), list(n_rep = "2"), list(n_rep = NA), list(n_rep = 1:2),
                 list(n_rep = 1.5), list(n_warmup = -1L), list(n_warmup = "1"),
                 list(n_warmup = NULL))
  for (args in counts)
    expect_error(do.call(profile_shard_trace3_times, c(list(pk, trace_x, S, all_columns()), args)),
                 if (names(args) == "n_rep") "n_rep must be a positive integer"
                 else "n_warmup must be non-negative", fixed = TRUE, info = deparse1(args))
  expect_error(profile_shard_trace3_times(pk, trace_x[1:3], S, all_columns()),
               "x has length 3 but the pack has 6 parameters", fixed = TRUE)

  # Kernel status codes, by the shard that meets them first. Rows of S beyond
  # the random effects are refused by mapped and by full-domain tapes alike.
  tall <- Matrix::sparseMatrix(i = c(1, 4, 2, 3), j = c(1, 1, 2, 3), x = 1, dims = c(4, 3))
  cases <- list(
    list(pk = pk, S = S, cols = all_columns(2L), shard = 2L,
         text = "LinvPtColumns p too short for shard_index", code = 5L),
    list(pk = pk, S = S, cols = column_lists(list(3L, 0L, 0L, 0L), 4L), shard = 0L,
         text = "LinvPt column index out of range", code = 9L),
    list(pk = pk, S = tall, cols = all_columns(), shard = 0L,
         text = "LinvPt row index out of range (gamma)", code = 14L),
    list(pk = trace_pack(compact_tape = FALSE), S = tall, cols = all_columns(), shard = 0L,
         text = "LinvPt row index out of range (gamma)", code = 14L))
  for (case in cases)
    expect_error(profile_shard_trace3_times(case$pk, trace_x, case$S, case$cols),
                 sprintf("profile_shard_trace3_times: trace_hinv_t failed for shard %d: %s (%d)",
                         case$shard, case$text, case$code), fixed = TRUE)
})

test_that("a timing loop of .Machine$integer.max repetitions stops on an interrupt", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  session <- callr::r_session$new()
  on.exit(session$close(), add = TRUE)
  entering <- tempfile()
  session$call(function(setup, entering) {
    env <- new.env()
    eval(setup, env)
    with(env, {
      assign_threads(h, 1)
      S <- Matrix::sparseMatrix(i = 1:3, j = 1:3, x = c(1, 0.5, 2))
      cols <- pattern(0:2, c(0L, 3L), 3)
      writeLines("", entering)
      tryCatch(profile_shard_trace3_times(h, x, S, cols, n_rep = .Machine$integer.max),
               error = conditionMessage, interrupt = function(e) "interrupted")
    })
  }, args = list(setup = crash_setup, entering = entering))
  # Once the session is about to enter the loop, interrupt it; without the
  # check the loop would run for hours and the poll below would time out.
  for (i in 1:600) if (!file.exists(entering)) Sys.sleep(0.1)
  Sys.sleep(1)
  session$interrupt()
  expect_identical(session$poll_process(60000), "ready")
  expect_identical(session$read()$result, "interrupted")
})

test_that("malformed LinvPt and LinvPtColumns are R errors in both routines", {
  skip_if_not_installed("callr")
  setup <- bquote({
    .(crash_setup)
    assign_threads(h, 1)
    S <- Matrix::sparseMatrix(i = 1:3, j = 1:3, x = c(1, 0.5, 2))
    cols <- pattern(0:2, c(0L, 3L), 3)
    big <- random_pack(density_data(n_beta = 1, n_gamma = 3, n_theta = 3, theta_map = 3,
                                    precision = rep(1, 3)), list(theta = c(1, 1, 1)))
    mixed <- .Call(routine("c_ad_pack_ptr"), list(clone_pack(h), big))
    assign_threads(mixed, 1)
    both <- function(S, cols, pk = h) c(
      tryCatch({ trace_hinv_t(pk, x, S, cols); "no error" }, error = conditionMessage),
      tryCatch({ profile_shard_trace3_times(pk, x, S, cols); "no error" },
               error = conditionMessage))
  })
  cases <- list(
    quote({ S@p <- c(0L, 2L, 1L, 3L); both(S, cols) }),
    quote({ S@p <- c(0L, 1L); both(S, cols) }),
    quote({ S@i[2] <- 7L; both(S, cols) }),
    quote({ S@i[2] <- NA_integer_; both(S, cols) }),
    quote({ S@Dim <- c(3L, -1L); both(S, cols) }),
    quote({ cols@p <- c(0L, 9L); both(S, cols) }),
    quote({ cols@i[1] <- -4L; both(S, cols) }),
    quote({ S <- Matrix::sparseMatrix(i = c(1, 3, 2), j = c(1, 1, 2), x = c(1, 0.5, 2),
                                      dims = c(3, 3))
            S@i[1:2] <- S@i[2:1]
            both(S, cols) }),
    quote(both(S, cols, mixed)))
  expected <- c(
    "LinvPt: p must be non-decreasing (p[1] = 2, p[2] = 1)",
    "LinvPt: length(p) (2) must be ncol + 1 (4)",
    "LinvPt: row index 7 out of range [0, 3)",
    "LinvPt: row index -2147483648 out of range [0, 3)",
    "LinvPt: Dim must hold two non-negative integers",
    "LinvPtColumns: p[ncol] (9) must equal length(i) (3)",
    "LinvPtColumns: row index -4 out of range [0, 3)",
    "LinvPt: the row indices of column 1 must be strictly increasing (a valid \"dgCMatrix\")",
    "%s: shard 1 reads parameter 6 but the pack has 5 parameters")
  got <- callr::r(function(setup, cases) {
    env <- new.env()
    eval(setup, env)
    lapply(cases, function(code) eval(code, new.env(parent = env)))
  }, args = list(setup = setup, cases = cases))
  for (k in seq_along(cases)) {
    msg <- if (grepl("%s", expected[k], fixed = TRUE))
      sprintf(expected[k], c("trace_hinv_t", "profile_shard_trace3_times"))
    else rep(expected[k], 2)
    expect_identical(got[[k]], msg, info = deparse1(cases[[k]]))
  }
  # the x slot of LinvPt is read by the trace only
  short_x <- callr::r(function(setup) {
    env <- new.env()
    eval(setup, env)
    with(env, { S@x <- 1; both(S, cols) })
  }, args = list(setup = setup))
  expect_identical(short_x, c("LinvPt: length(x) (1) must equal length(i) (3)", "no error"))
  # values that are not finite, in LinvPt or in the trace at an extreme x
  not_finite <- callr::r(function(setup) {
    env <- new.env()
    eval(setup, env)
    with(env, c(local({ S@x[2] <- NA; both(S, cols) }),
                tryCatch(trace_hinv_t(h, rep(1e300, length(x)), S, cols),
                         error = conditionMessage)))
  }, args = list(setup = setup))
  expect_identical(not_finite[1:2], c("LinvPt: value 2 is not finite", "no error"))
  expect_match(not_finite[3], "the trace is not finite at x")

})
