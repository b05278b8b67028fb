# Reading of "density_data" objects and configuration lists by the builders:
# validation messages, malformed sparse matrices, tape domains and the
# transform_theta flag rule.

build_params <- function(dd, cfg, density = "gaussian_extra")
  .Call(routine("get_ad_pack_raw_parameters"), dd, cfg, density)
build_obs <- function(dd, cfg, density = "poisson_obs")
  .Call(routine("get_ad_pack_raw_obs"), dd, cfg, density)
build_mult <- function(dd, cfg) .Call(routine("create_ad_shard_random_mult"), dd, cfg)
tape_domain <- function(h, shard = 0L) .Call(routine("get_tape_sizes"), h, shard)$domain

test_that("validation errors are Rcpp conditions with the message as given", {
  cnd <- tryCatch(build_params(list(), list()), error = identity)
  expect_s3_class(cnd, "Rcpp::exception")
  expect_identical(conditionMessage(cnd), "expected S4 object of class density_data")
})

test_that("model data with inconsistent maps and designs is rejected", {
  cases <- list(
    list(dd = raw_density_data(beta_map = raw_dgc(c(1, 2), c(1, 1), 2, 2)),
         msg = "beta_map column 1 must have exactly one nonzero (got 2)"),
    list(dd = raw_density_data(beta_map = raw_dgc(1, 1, 2, 2)),
         msg = "beta_map column 2 must have exactly one nonzero (got none)"),
    list(dd = raw_density_data(beta_map = raw_dgc(1, 1, 2, 1)),
         msg = "beta_map ncol (1) must match ncol(X) (2)"),
    list(dd = raw_density_data(ATp = raw_dgc(1, 1, 3, 2)),
         msg = "gamma_map ncol (0) must match ncol(A) (3)"),
    list(dd = raw_density_data(gamma_map = raw_dgc(1, 1, 1, 2), ATp = raw_dgc(1:2, 1:2, 2, 2)),
         msg = "gamma_map column 2 must have exactly one nonzero (got none)"))
  for (cs in cases)
    expect_identical(error_message(build_params(cs$dd, raw_config(cs$dd))), cs$msg)

  dd <- raw_density_data()
  attr(dd, "y") <- c("a", "b")  # bypasses the slot class check
  expect_identical(error_message(build_params(dd, raw_config(dd))),
                   "expected an integer or numeric vector, got character")
})

test_that("a model without fixed-effect design accepts empty beta_map columns", {
  dd <- raw_density_data(beta_map = raw_dgc(integer(0), integer(0), 2, 2),
                         XTp = raw_dgc(integer(0), integer(0), 0, 2))
  h <- build_params(dd, raw_config(dd, compact_tape = TRUE))
  expect_identical(tape_domain(h), 1L)  # only the hyper-parameter
})

test_that("malformed sparse slots and obs_groups stop with an error, not a crash", {
  skip_if_not_installed("callr")
  with_slot <- function(m, ...) {
    mods <- list(...)
    for (nm in names(mods)) attr(m, nm) <- mods[[nm]]
    m
  }
  X <- raw_dgc(1:2, 1:2, 2, 2)
  strata <- raw_dgc(1:2, c(1, 1), 2, 1)
  Q <- methods::new("dsCMatrix", Dim = c(2L, 2L), uplo = "U", p = c(0L, 1L, 3L),
                    i = c(0L, 0L, 1L), x = c(2, -1, 2))
  mult_dd <- raw_density_data(
    beta_map = raw_dgc(integer(0), integer(0), 0, 0), XTp = raw_dgc(integer(0), integer(0), 0, 2),
    gamma_map = raw_dgc(1:2, 1:2, 2, 2), ATp = raw_dgc(1:2, 1:2, 2, 2),
    precision = list(Q = with_slot(Q, i = c(0L, 0L, 4L))))
  params <- function(dd) list(routine = "get_ad_pack_raw_parameters",
                              args = list(dd, raw_config(dd), "gaussian_extra"))
  cases <- list(
    list(call = params(raw_density_data(XTp = with_slot(X, i = c(0L, 5L)))),
         msg = "density_data slot XTp: row index 5 out of range [0, 2)"),
    list(call = params(raw_density_data(XTp = with_slot(X, i = c(-1L, 1L)))),
         msg = "density_data slot XTp: row index -1 out of range [0, 2)"),
    list(call = params(raw_density_data(XTp = with_slot(X, p = c(0L, 2L)))),
         msg = "density_data slot XTp: length(p) (2) must be ncol + 1 (3)"),
    list(call = params(raw_density_data(XTp = with_slot(X, p = c(1L, 1L, 2L)))),
         msg = "density_data slot XTp: p[0] must be 0 (got 1)"),
    list(call = params(raw_density_data(XTp = with_slot(X, p = c(0L, 3L, 2L)))),
         msg = "density_data slot XTp: p must be non-decreasing (p[1] = 3, p[2] = 2)"),
    list(call = params(raw_density_data(XTp = with_slot(X, p = c(0L, 1L, 9L)))),
         msg = "density_data slot XTp: p[ncol] (9) must equal length(i) (2)"),
    list(call = params(raw_density_data(XTp = with_slot(X, x = 1))),
         msg = "density_data slot XTp: length(x) (1) must equal length(i) (2)"),
    list(call = params(raw_density_data(XTp = with_slot(X, Dim = 2L))),
         msg = "density_data slot XTp: Dim must hold two non-negative integers"),
    list(call = params(raw_density_data(ATp = with_slot(X, i = c(0L, 2L)),
                                        gamma_map = raw_dgc(1:2, 1:2, 2, 2))),
         msg = "density_data slot ATp: row index 2 out of range [0, 2)"),
    list(call = params(raw_density_data(elgm_matrix = with_slot(strata, i = c(0L, 7L)))),
         msg = "density_data slot elgm_matrix: row index 7 out of range [0, 2)"),
    list(call = params(raw_density_data(beta_map = with_slot(X, p = c(0L, 1L, 4L)))),
         msg = "density_data slot beta_map: p[ncol] (4) must equal length(i) (2)"),
    list(call = params(raw_density_data(beta_map = with_slot(X, i = c(0L, 5L)))),
         msg = "beta_map column 2 has row index 5 out of range [0, 2)"),
    list(call = params(raw_density_data(theta_map = with_slot(raw_dgc(1, 1, 1, 1), i = -3L))),
         msg = "theta_map column 1 has row index -3 out of range [0, 1)"),
    list(call = list(routine = "get_ad_pack_raw_obs",
                     args = list(raw_density_data(),
                                 raw_config(raw_density_data(),
                                            obs_groups = with_slot(raw_groups(list(0, 1), 2),
                                                                   i = c(0L, 9L))),
                                 "poisson_obs")),
         msg = "config$obs_groups: row index 9 out of range [0, 2)"),
    list(call = list(routine = "create_ad_shard_random_mult",
                     args = list(mult_dd, raw_config(mult_dd))),
         msg = "random_mult precision Q: row index 4 out of range [0, 2)"))

  got <- callr::r(function(calls, routine) {
    vapply(calls, function(cl) {
      fn <- routine(cl$routine)
      tryCatch({ do.call(.Call, c(list(fn), cl$args)); NA_character_ },
               error = conditionMessage)
    }, character(1))
  }, args = list(lapply(cases, `[[`, "call"), routine))
  expect_identical(got, vapply(cases, `[[`, "", "msg"))
})

test_that("the random_mult precision list is validated", {
  dd <- function(precision)
    raw_density_data(beta_map = raw_dgc(integer(0), integer(0), 0, 0),
                     XTp = raw_dgc(integer(0), integer(0), 0, 2),
                     gamma_map = raw_dgc(1:2, 1:2, 2, 2), ATp = raw_dgc(1:2, 1:2, 2, 2),
                     precision = precision)
  Qg <- raw_dgc(c(1, 1, 2), c(1, 2, 2), 2, 2, c(2, -1, 2))
  QL <- methods::new("dsCMatrix", Dim = c(2L, 2L), uplo = "L", p = c(0L, 2L, 3L),
                     i = c(0L, 1L, 1L), x = c(2, -1, 2))
  cases <- list(
    list(NULL, "random_mult precision must be list(Q = <dsCMatrix>, log_det, rank)"),
    list(c(1, 2), "random_mult precision must be list(Q = <dsCMatrix>, log_det, rank)"),
    list(list(log_det = 0), "random_mult precision list must contain Q"),
    list(list(Q = Qg), paste0("random_mult precision Q must be a dsCMatrix with uplo = \"U\"; ",
                              "coerce in R with tessivorn:::as_dsC_upper(Q) ",
                              "(C++ does not convert dgCMatrix)")),
    list(list(Q = diag(2)), "random_mult precision Q must be a dsCMatrix with uplo = \"U\""),
    list(list(Q = QL), paste0("random_mult precision Q must have uplo = \"U\" (got \"L\"); ",
                              "coerce in R with tessivorn:::as_dsC_upper(Q)")))
  for (cs in cases) {
    d <- dd(cs[[1]])
    expect_identical(error_message(build_mult(d, raw_config(d))), cs[[2]])
  }
})

test_that("configuration keys are converted or rejected as documented", {
  dd <- raw_density_data()
  cases <- list(
    list(list(obs_hessian = "Analytic"),
         "config$obs_hessian must be \"analytic\" or \"discover\" (got \"Analytic\")"),
    list(list(obs_hessian = c("analytic", "discover")),
         "Expecting a single string value: [type=character; extent=2]."),
    list(list(verbose = NULL), "Expecting a single value: [extent=0]."),
    list(list(compact_tape = c(TRUE, FALSE)), "Expecting a single value: [extent=2]."),
    list(list(num_threads = integer(0)), "Expecting a single value: [extent=0]."),
    list(list(obs_groups = 1), "Not an S4 object."),
    list(list(obs_hessian = NULL), NA_character_),
    list(list(obs_hessian = "discover", beta = c(0L, 0L)), NA_character_))
  for (cs in cases) {
    cfg <- do.call(raw_config, c(list(dd), cs[[1]]))
    expect_identical(error_message(build_params(dd, cfg)), cs[[2]])
  }
})

test_that("transform_theta flags apply by position of the scale hyper-parameter", {
  # The density's scale is the third hyper-parameter (theta = 2 there), so L is
  # 2 when it is flagged and log(2) otherwise; gaussian_extra = -n L - n log(2 pi) / 2.
  dd <- raw_density_data(theta_map = raw_dgc(3, 1, 3, 1))
  theta <- c(1, 1, 2)
  x <- c(0, 0, theta)
  expected <- function(L) -2 * L - 2 * 0.9189385332046728
  cases <- list(list(NULL, log(2)), list(TRUE, 2), list(NA, 2), list(c(TRUE, FALSE), log(2)),
                list(c(FALSE, FALSE, TRUE), 2), list(c(TRUE, TRUE, FALSE), log(2)))
  for (cs in cases) {
    h <- build_params(dd, raw_config(dd, theta = theta, transform_theta = cs[[1]]))
    val <- .Call(routine("joint_log_dens"), h, x, NULL, FALSE)
    expect_equal(val, expected(cs[[2]]), info = deparse(cs[[1]]))
  }
})

test_that("an empty theta_map column refers to the first hyper-parameter", {
  dd <- raw_density_data(theta_map = raw_dgc(integer(0), integer(0), 2, 1))
  h <- build_params(dd, raw_config(dd, theta = c(3, 5)))
  val <- .Call(routine("joint_log_dens"), h, c(0, 0, 3, 5), NULL, FALSE)
  expect_equal(val, -2 * log(3) - 2 * 0.9189385332046728)
})

test_that("tape domains keep the parameters a tape uses", {
  # Three fixed effects of which the maps use the first and third.
  dd <- raw_density_data(beta_map = raw_dgc(c(1, 3), 1:2, 3, 2))
  expect_identical(tape_domain(build_params(dd, raw_config(dd))), 3L)
  expect_identical(tape_domain(build_params(dd, raw_config(dd, compact_tape = FALSE))), 4L)

  # One observation group per observation: each holds its own fixed effect
  # and the hyper-parameter.
  dd <- raw_density_data()
  groups <- raw_groups(list(0, 1), 2)
  h <- build_obs(dd, raw_config(dd, obs_groups = groups))
  expect_identical(c(tape_domain(h, 0L), tape_domain(h, 1L)), c(2L, 2L))
  h <- build_obs(dd, raw_config(dd, obs_groups = groups, compact_tape = FALSE))
  expect_identical(c(tape_domain(h, 0L), tape_domain(h, 1L)), c(3L, 3L))

  # Group members name strata when the model has them.
  dd <- raw_density_data(elgm_matrix = raw_dgc(1:2, 1:2, 2, 2))
  cfg <- raw_config(dd, obs_groups = raw_groups(list(c(0, 2)), 3))
  expect_identical(error_message(build_obs(dd, cfg, "dirichlet_multinomial")),
                   "config$obs_groups lists stratum 3 but the term has 2 strata")
})
