# Bad input from R never crashes the process: every case below reaches the
# library (directly through its routines, or with objects whose slots were
# broken after construction) and must end in a clean R error.

test_that("non-pointer and cleared handles are rejected", {
  expect_clean_errors(list(
    quote(.Call(routine("n_groups"), "not a pointer")),
    quote(.Call(routine("get_sizes"), 1L, 0L)),
    quote(.Call(routine("get_thread_owner"), list(), 0L)),
    quote(.Call(routine("assign_owner_threads"), NULL, 1L, NULL)),
    quote(.Call(routine("clone_ad_pack_ptr_impl"), new("externalptr"))),
    quote(.Call(routine("joint_log_dens"), 42, x, NULL, FALSE)),
    quote(.Call(routine("c_ad_pack_ptr"), list(h, "x"))),
    quote(.Call(routine("c_ad_pack_ptr"), list())),
    quote(.Call(routine("get_sizes"), cleared, 0L)),
    quote(.Call(routine("hessian"), cleared, x, NULL, FALSE, FALSE, FALSE)),
    quote(.Call(routine("assign_owner_threads"), cleared, 2L, NULL)),
    quote(joint_log_dens(cleared, x))
  ))
})

test_that("negative, NA and out-of-range shard and owner indices are rejected", {
  expect_clean_errors(list(
    quote(.Call(routine("get_sizes"), h, -1L)),
    quote(.Call(routine("get_tape_sizes"), h, 1L)),
    quote(.Call(routine("get_sparse_pattern"), h, NA_integer_)),
    quote(.Call(routine("get_thread_owner"), h, .Machine$integer.max)),
    quote(.Call(routine("get_owner_thread_assigned"), h, -5L)),
    quote(.Call(routine("joint_log_dens"), h, x, -1L, FALSE)),
    quote(.Call(routine("grad"), h, x, c(0L, 7L), FALSE, FALSE)),
    quote(.Call(routine("hessian"), h, x, NA_integer_, FALSE, FALSE, FALSE)),
    quote(.Call(routine("assign_owner_threads"), h, 2L, 5L)),
    quote(.Call(routine("assign_owner_threads"), h, 2L, -1L)),
    quote(.Call(routine("assign_owner_threads"), h, 2L, NA_integer_)),
    quote(.Call(routine("assign_owner_threads"), h, 2L, c(0L, 1L))),
    quote(.Call(routine("assign_owner_threads"), h, -3L, NULL)),
    quote(.Call(routine("latch_parallel_threads"), -1L))
  ))
})

test_that("parameter vectors and arguments of the wrong length or type are rejected", {
  expect_clean_errors(list(
    quote(.Call(routine("joint_log_dens"), h, numeric(), NULL, FALSE)),
    quote(.Call(routine("grad"), h, 1, NULL, FALSE, FALSE)),
    quote(.Call(routine("hessian"), h, 1, NULL, FALSE, FALSE, FALSE)),
    quote(.Call(routine("joint_log_dens"), h, "a", NULL, FALSE)),
    quote(.Call(routine("grad"), h, x, NULL, c(TRUE, FALSE), FALSE)),
    quote(.Call(routine("get_ad_pack_raw_obs"), obs, cfg, c("poisson_obs", "x"))),
    quote(.Call(routine("get_ad_pack_raw_obs"), obs, list(beta = 0), "poisson_obs")),
    quote(.Call(routine("get_ad_pack_raw_obs"), "obs", cfg, "poisson_obs")),
    quote(.Call(routine("create_ad_shard_random_diagonal"), re, list(gamma = 1:2)))
  ))
})

test_that("model data with broken slots is rejected", {
  expect_clean_errors(list(
    # design row index beyond its dimension
    quote({ obs@ATp@i[1] <- 10L
            .Call(routine("get_ad_pack_raw_obs"), obs, cfg, "poisson_obs") }),
    # column pointers not monotone, or not ending at the entry count
    quote({ obs@XTp@p <- c(0L, 2L, 1L, 3L)
            .Call(routine("get_ad_pack_raw_obs"), obs, cfg, "poisson_obs") }),
    quote({ obs@ATp@p[4] <- 100L
            .Call(routine("get_ad_pack_raw_obs"), obs, cfg, "poisson_obs") }),
    # maps with rows out of range, short column pointers, a bad Dim
    quote({ obs@beta_map@i <- 5L
            .Call(routine("get_ad_pack_raw_obs"), obs, cfg, "poisson_obs") }),
    quote({ re@gamma_map@p <- c(0L, 1L)
            .Call(routine("create_ad_shard_random_diagonal"), re, cfg) }),
    quote({ m <- re@theta_map
            slot(m, "Dim", check = FALSE) <- 1L
            re@theta_map <- m
            .Call(routine("create_ad_shard_random_diagonal"), re, cfg) }),
    # responses that are not numbers
    quote({ slot(obs, "y", check = FALSE) <- "a"
            .Call(routine("get_ad_pack_raw_obs"), obs, cfg, "poisson_obs") }),
    # strata pointing past the observations
    quote({ dm@elgm_matrix@i[1] <- 50L
            .Call(routine("get_ad_pack_raw_obs"), dm, cfg, "dirichlet_multinomial") }),
    quote(.Call(routine("get_ad_pack_raw_obs"), obs, cfg, "no_such_density")),
    quote(.Call(routine("get_ad_pack_raw_parameters"), obs, cfg, "poisson_obs"))
  ))
})

test_that("structured precisions broken after construction are rejected", {
  # ar1 over 4 time points in one series; hyper-parameters log sd and rho's
  setup <- quote({
    st_cfg <- list(beta = 0, gamma = rep(0, 4), theta = c(0, 0))
    st <- density_data(n_beta = 1, n_gamma = 4, n_theta = 2, theta_map = 1:2,
                       precision = tessivorn:::ar1_precision(1, 1:3, 2:4, rep(1, 3), 4))
    build <- function(d) .Call(routine("create_ad_shard_random_structured"), d, st_cfg)
  })
  broken <- list(
    quote(st@precision$type <- "zzz"),
    quote(st@precision$type <- c("ar1", "us")),
    quote(st@precision$parts <- NULL),
    quote(st@precision$parts[[2]] <- as(as(diag(4), "CsparseMatrix"), "generalMatrix")),
    quote(st@precision$parts[[2]]@i[1] <- 9L),
    quote(st@precision$parts[[3]]@p <- c(0L, 2L, 1L, 3L, 3L)),
    quote(st@precision$parts[[4]] <- Matrix::forceSymmetric(st@precision$parts[[4]], "L")),
    quote(st@precision$parts[[2]] <- tessivorn:::as_dsC_upper(diag(5))),
    quote(st@precision$info <- c(1, 10)),
    quote(st@precision$info <- c(1.5, 3)),
    quote(st@precision$info <- c(1, 3, 2, 1)),
    quote(st@precision$info <- 3L),
    quote(st@precision$type <- "cs"),
    quote(st@precision <- list(type = "cs", parts = st@precision$parts[1], info = 1)),
    quote(st@theta_map <- st@theta_map[, 1, drop = FALSE]),
    quote(st_cfg$theta <- 0))
  expect_clean_errors(lapply(broken, function(b)
    bquote({ .(setup); .(b); build(st) })))
})

test_that("precisions of the wrong shape or form are rejected", {
  expect_clean_errors(list(
    quote({ re@precision <- c(1, 1)
            .Call(routine("create_ad_shard_random_diagonal"), re, cfg) }),
    quote({ re@precision <- NULL
            .Call(routine("create_ad_shard_random_diagonal"), re, cfg) }),
    quote({ re@precision <- "a"
            .Call(routine("create_ad_shard_random_diagonal"), re, cfg) }),
    quote({ rw@precision <- list(Q = as_dsC_upper(diag(2)))
            .Call(routine("create_ad_shard_random_mult"), rw, cfg) }),
    quote({ rw@precision <- list(Q = as(as(diag(3), "CsparseMatrix"), "generalMatrix"))
            .Call(routine("create_ad_shard_random_mult"), rw, cfg) }),
    quote({ rw@precision <- list(rank = 2)
            .Call(routine("create_ad_shard_random_mult"), rw, cfg) }),
    quote({ rw@precision$Q@i[2] <- 7L
            .Call(routine("create_ad_shard_random_mult"), rw, cfg) }),
    quote({ rw@precision$Q@p <- c(0L, 3L, 1L, 5L)
            .Call(routine("create_ad_shard_random_mult"), rw, cfg) }),
    quote({ rw@precision$Q <- Matrix::forceSymmetric(rw@precision$Q, "L")
            .Call(routine("create_ad_shard_random_mult"), rw, cfg) })
  ))
})

test_that("observation groups and units outside the model are rejected", {
  expect_clean_errors(list(
    quote(.Call(routine("get_ad_pack_raw_obs"), obs,
                c(cfg, list(obs_groups = pattern(7L, c(0, 1), 3))), "poisson_obs")),
    quote(.Call(routine("get_ad_pack_raw_obs"), obs,
                c(cfg, list(obs_groups = pattern(c(0, 1, 2), c(0, 2, 1, 3), 3))), "poisson_obs")),
    quote(.Call(routine("get_ad_pack_raw_obs"), obs,
                c(cfg, list(obs_groups = pattern(-1L, c(0, 1), 3))), "poisson_obs")),
    quote(.Call(routine("get_ad_pack_raw_obs"), dm,
                c(cfg, list(obs_groups = pattern(2L, c(0, 1), 2))), "dirichlet_multinomial")),
    quote(.Call(routine("get_ad_pack_raw_obs"), obs,
                c(cfg, list(obs_groups = "a")), "poisson_obs")),
    quote(.Call(routine("grad_obs_units_cpp"), obs, x, cfg, -1L, 10L, FALSE, FALSE)),
    quote(.Call(routine("grad_obs_units_cpp"), obs, x, cfg, 3L, 10L, FALSE, FALSE)),
    quote(.Call(routine("grad_obs_units_cpp"), obs, x, cfg, integer(), 0L, FALSE, FALSE)),
    quote(.Call(routine("grad_obs_units_cpp"), obs, x[-1], cfg, integer(), 1L, FALSE, FALSE))
  ))
})

test_that("terms without the scale hyper-parameter they read do not crash", {
  skip_if_not_installed("callr")
  # an error or a value are both acceptable; the process must survive
  cases <- list(
    quote({ d <- density_data(y = c(0.5, 1), n_theta = 1, density = "gaussian_obs")
            d@theta_map <- new("dgCMatrix", p = 0L, Dim = c(1L, 0L))
            .Call(routine("get_ad_pack_raw_obs"), d, list(theta = 1), "gaussian_obs") }),
    quote({ rw@theta_map <- new("dgCMatrix", p = 0L, Dim = c(1L, 0L))
            .Call(routine("create_ad_shard_random_mult"), rw, cfg) })
  )
  for (code in cases)
    expect_type(run_isolated(code), "character")
})
