# The exported R functions over the library: argument checks, and the flow
# from model terms to packs to the joint log density and its derivatives.

test_that("the joint log density of a combined pack matches the model", {
  for (model in list(small_gaussian_model(), small_poisson_model())) {
    pk <- model_pack(model)
    expect_s3_class(pk, "ad_pack_ptr")
    n <- length(model$x)
    expect_equal(joint_log_dens(pk, model$x), model$log_dens(model$x), tolerance = 1e-10)
    expect_equal(joint_log_dens(pk, model$x, negate = TRUE), -model$log_dens(model$x),
                 tolerance = 1e-10)

    g <- joint_log_dens_grad(pk, model$x)
    expect_equal(g, fd_grad(model$log_dens, model$x), tolerance = 1e-6)
    expect_equal(joint_log_dens_grad(pk, model$x, negate = TRUE), -g)
    inner <- joint_log_dens_grad(pk, model$x, inner = TRUE)
    gamma <- model$n_beta + seq_len(model$n_gamma)
    expect_equal(inner[gamma], g[gamma])
    expect_true(all(inner[-gamma] == 0))

    H <- joint_log_dens_hessian(pk, model$x)
    expect_s4_class(H, "dsCMatrix")
    expect_equal(dim(H), c(n, n))
    H_fd <- fd_jacobian(function(x) joint_log_dens_grad(pk, x), model$x)
    expect_equal(as.matrix(H), H_fd, tolerance = 1e-6, ignore_attr = TRUE)
    H_inner <- joint_log_dens_hessian(pk, model$x, inner = TRUE, negate = TRUE)
    expect_s4_class(H_inner, "dsCMatrix")
    expect_equal(as.matrix(H_inner)[gamma, gamma], -H_fd[gamma, gamma],
                 tolerance = 1e-6, ignore_attr = TRUE)
    expect_true(all(as.matrix(H_inner)[-gamma, ] == 0))
  }
})

test_that("shards select terms of a combined pack, 1-based and in order", {
  model <- small_gaussian_model()
  pk <- model_pack(model)
  expect_identical(n_shards(pk), 4L)
  per_shard <- vapply(1:4, function(s) joint_log_dens(pk, model$x, shards = s), numeric(1))
  expect_equal(sum(per_shard), joint_log_dens(pk, model$x))
  expect_equal(joint_log_dens(pk, model$x, shards = c(4, 4)), 2 * per_shard[4])
  # the exponential prior (shard 4) only involves sd_u
  g4 <- joint_log_dens_grad(pk, model$x, shards = 4)
  expect_equal(which(g4 != 0), length(model$x))
  H4 <- joint_log_dens_hessian(pk, model$x, shards = 4L)
  expect_equal(Matrix::nnzero(H4), 1L)
})

test_that("obs_pack groups give one shard per group and the same density", {
  model <- small_gaussian_model(n_groups = 3, per_group = 2)
  obs <- model$terms$obs
  whole <- joint_log_dens(obs_pack(obs), model$x)
  groupings <- list(vector = model$group,
                    list = list(c(1, 2, 3), c(4, 5, 6)),
                    matrix = cbind(rep(c(TRUE, FALSE), 3), rep(c(FALSE, TRUE), 3)))
  n_expected <- c(vector = 3L, list = 2L, matrix = 2L)
  for (nm in names(groupings)) {
    pk <- obs_pack(obs, groups = groupings[[nm]])
    expect_identical(n_shards(pk), n_expected[[nm]], info = nm)
    expect_equal(joint_log_dens(pk, model$x), whole, info = nm)
  }
  # each group's shard only records the random effect of its own group
  pk <- obs_pack(obs, groups = model$group)
  pattern <- shard_pattern(pk, 2)
  expect_setequal(pattern$grad_inner, 1L + 2L)
  expect_true(all(unlist(pattern) >= 1L & unlist(pattern) <= length(model$x)))
})

test_that("models with strata are recorded whole unless grouped", {
  y <- c(2, 1, 0, 3, 1, 1)
  strata <- rep(1:3, each = 2)
  X <- cbind(rep(c(1, 0), 3), rep(c(0, 1), 3))
  dm <- density_data(y, X = X, strata = strata, n_theta = 1,
                     density = "dirichlet_multinomial")
  x <- c(0.3, -0.2, 0.7)
  whole <- obs_pack(dm)
  expect_identical(n_shards(whole), 1L)
  by_stratum <- obs_pack(dm, groups = 1:3)
  expect_identical(n_shards(by_stratum), 3L)
  expect_equal(joint_log_dens(by_stratum, x), joint_log_dens(whole, x))
  expect_error(obs_pack(dm, groups = strata),
               "length(groups) (6) must equal the number of strata (3): one group label per unit",
               fixed = TRUE)
})

test_that("combining takes over the inputs; cloning copies", {
  model <- small_poisson_model()
  a <- obs_pack(model$terms$obs)
  b <- random_pack(model$terms$re)
  keep <- clone_pack(b)
  both <- combine_packs(a, b)
  expect_identical(n_shards(both), 2L)
  expect_output(print(a), "<ad_pack_ptr: cleared>")
  expect_error(n_shards(b), "pack: ad_pack external pointer is NULL (cleared?)", fixed = TRUE)
  expect_output(print(both), "<ad_pack_ptr: 2 shards, 7 parameters \\(n_beta 2, n_gamma 4, n_theta 1\\)>")
  copy <- clone_pack(both)
  rm(both); invisible(gc())
  expect_equal(joint_log_dens(copy, model$x), model$log_dens(model$x), tolerance = 1e-10)
  expect_equal(joint_log_dens(keep, model$x),
               joint_log_dens(copy, model$x, shards = 2), tolerance = 1e-12)
})

test_that("combine_packs refuses what it cannot combine, before clearing anything", {
  model <- small_poisson_model()
  a <- random_pack(model$terms$re)
  other <- random_pack(density_data(n_gamma = 2, n_theta = 1, precision = c(1, 1)))
  expect_error(combine_packs(a, a), "pack 2 is the same pack as pack 1; clone_pack() it first",
               fixed = TRUE)
  expect_error(combine_packs(a, other),
               "pack 2 has 3 parameters (n_beta 0, n_theta 1) but pack 1 has 7 (n_beta 2, n_theta 1)",
               fixed = TRUE)
  expect_error(combine_packs(a, "b"), "pack 2 must be a pack handle of class ad_pack_ptr",
               fixed = TRUE)
  expect_error(combine_packs(), "combine_packs needs at least one pack", fixed = TRUE)
  expect_identical(n_shards(a), 1L)
  expect_identical(n_shards(combine_packs(list(a))), 1L)
})

test_that("threads are assigned 1-based and multi-thread packs are refused serially", {
  model <- small_gaussian_model()
  pk <- model_pack(model)
  expect_true(is.na(configured_threads(pk)))
  expect_identical(owner_assigned(pk), rep(FALSE, 4))
  assign_threads(pk, 3)
  expect_identical(configured_threads(pk), 3L)
  expect_identical(thread_owner(pk), c(1L, 2L, 3L, 1L))
  expect_identical(thread_owner(pk, shard = 2), 2L)
  expect_identical(owner_assigned(pk), rep(TRUE, 4))
  expect_output(print(pk), "3 threads>")
  expect_error(joint_log_dens(pk, model$x),
               "this handle has num_threads=3 from ad_pack()", fixed = TRUE)
  expect_equal(joint_log_dens(clone_pack(pk), model$x), model$log_dens(model$x))
  assign_threads(pk, 2, owners = c(2, 2, 1, 1))
  expect_identical(thread_owner(pk), c(2L, 2L, 1L, 1L))
  expect_identical(latch_threads(1), 1L)
  expect_gte(latch_threads(2), 2L)
  expect_identical(has_openmp(), built_with_openmp())
  expect_null(warm_openmp())
})

test_that("introspection reports sizes one row per shard", {
  model <- small_poisson_model()
  pk <- model_pack(model)
  sizes <- shard_sizes(pk)
  expect_s3_class(sizes, "data.frame")
  expect_identical(sizes$shard, 1:2)
  expect_identical(names(sizes), c("shard", "n_inner", "n_outer", "n_beta", "n_theta",
                                   "nnz_grad_inner", "nnz_grad_outer", "nnz_hes_inner",
                                   "nnz_hes_outer"))
  expect_identical(sizes$n_outer, c(7L, 7L))
  tapes <- tape_sizes(pk, shard = 2)
  expect_identical(nrow(tapes), 1L)
  expect_identical(tapes$nnz_grad, sizes$nnz_grad_outer[2])
  pattern <- shard_pattern(pk, 2)
  expect_named(pattern, c("grad", "grad_inner", "row_hess", "col_hess",
                          "row_hess_inner", "col_hess_inner"))
  # the random walk involves the four random effects and its scale
  expect_setequal(pattern$grad, 3:7)
})

test_that("obs_unit_gradients returns one gradient column per unit", {
  model <- small_poisson_model()
  obs <- model$terms$obs
  G <- obs_unit_gradients(obs, model$x)
  expect_s4_class(G, "dgCMatrix")
  expect_equal(dim(G), c(7L, 8L))
  total <- joint_log_dens_grad(obs_pack(obs), model$x)
  expect_equal(Matrix::rowSums(G), total, tolerance = 1e-10)
  sel <- obs_unit_gradients(obs, model$x, units = c(8, 1, 8), batch_size = 1)
  expect_equal(as.matrix(sel), as.matrix(G[, c(8, 1, 8)]), ignore_attr = TRUE)
  inner <- obs_unit_gradients(obs, model$x, inner = TRUE, negate = TRUE)
  expect_equal(dim(inner), c(4L, 8L))
  expect_equal(as.matrix(inner), -as.matrix(G[3:6, ]), ignore_attr = TRUE)
})

test_that("wrappers reject bad arguments with clear messages", {
  model <- small_poisson_model()
  pk <- model_pack(model)
  x <- model$x
  obs <- model$terms$obs
  cases <- list(
    list(quote(joint_log_dens("pk", x)),
         "pack must be a pack handle of class ad_pack_ptr (from obs_pack(), parameter_pack(), random_pack() or combine_packs()), not character"),
    list(quote(joint_log_dens(pk, x[-1])), "x has length 6 but the pack has 7 parameters"),
    list(quote(joint_log_dens_grad(pk, c(x, 1))), "x has length 8 but the pack has 7 parameters"),
    list(quote(joint_log_dens_hessian(pk, replace(x, 2, NA))), "x must not contain NA"),
    list(quote(joint_log_dens(pk, as.character(x))), "x must be a numeric vector, not character"),
    list(quote(joint_log_dens(pk, x, shards = 0)), "shards[1] = 0 is outside 1..2"),
    list(quote(joint_log_dens(pk, x, shards = c(1, 3))), "shards[2] = 3 is outside 1..2"),
    list(quote(joint_log_dens_grad(pk, x, shards = c(1, NA))), "shards contains NA at position 2"),
    list(quote(joint_log_dens_hessian(pk, x, shards = 1.5)), "shards must hold whole numbers"),
    list(quote(joint_log_dens(pk, x, shards = integer())),
         "shards selects no shard; use NULL for all shards"),
    list(quote(joint_log_dens(pk, x, negate = NA)), "negate must be TRUE or FALSE"),
    list(quote(joint_log_dens_grad(pk, x, inner = "yes")), "inner must be TRUE or FALSE"),
    list(quote(assign_threads(pk, 0)), "num_threads must be a single whole number >= 1"),
    list(quote(assign_threads(pk, 2, owners = 1)), "owners must have length n_shards (2), got 1"),
    list(quote(assign_threads(pk, 2, owners = c(1, 3))), "owners[2] = 3 is outside 1..2"),
    list(quote(assign_threads(pk, 2, owners = c(0, 1))), "owners[1] = 0 is outside 1..2"),
    list(quote(thread_owner(pk, shard = -1)), "shard[1] = -1 is outside 1..2"),
    list(quote(shard_pattern(pk, 1:2)), "shard must be a single shard number"),
    list(quote(shard_sizes(pk, 5)), "shard[1] = 5 is outside 1..2"),
    list(quote(latch_threads(0)), "requested must be a single whole number >= 1"),
    list(quote(obs_pack(list())), "data must be a density_data object (see density_data()), not list"),
    list(quote(obs_pack(model$terms$re)),
         sprintf("obs_pack needs data with an observation density (%s), not an empty density",
                 paste(tessivorn:::obs_densities, collapse = ", "))),
    list(quote(parameter_pack(obs)), "parameter_pack needs data with a parameter density"),
    list(quote(random_pack(obs)), "random_pack needs data with a precision (see density_data())"),
    list(quote(obs_pack(obs, config = list(beta = 1))),
         "length(config$beta) (1) must match nrow(beta_map) (2)"),
    list(quote(obs_pack(obs, config = list(theta = c(1, 2)))),
         "length(config$theta) (2) must match nrow(theta_map) (1)"),
    list(quote(obs_pack(obs, config = list(offset = c(1, 2)))),
         "config$offset must have length 1 or length(y) (8), got 2"),
    list(quote(obs_pack(obs, config = list(transform_theta = c(TRUE, FALSE)))),
         "config$transform_theta must have length 1 or n_theta (1), not 2"),
    list(quote(obs_pack(obs, config = "a")), "config must be a list (see pack_config()), not character"),
    list(quote(obs_pack(obs, groups = 1:3)),
         "length(groups) (3) must equal the number of observations (8): one group label per unit"),
    list(quote(obs_pack(obs, groups = c(1, 1, 2, 2, NA, 3, 3, 3))), "groups contains NA at position 5"),
    list(quote(obs_pack(obs, groups = list(1:4, c(5, 9)))), "groups[[2]][2] = 9 is outside 1..8"),
    list(quote(obs_pack(obs, groups = list(c(1, 1)))), "groups[[1]] lists unit 1 twice"),
    list(quote(obs_pack(obs, groups = list())), "groups must define at least one group"),
    list(quote(obs_pack(obs, groups = matrix(TRUE, 3, 1))),
         "nrow(groups) (3) must equal the number of observations (8)"),
    list(quote(obs_pack(obs, groups = 1:8, config = list(obs_groups = Matrix::Diagonal(8) == 1))),
         "give observation groups either as groups or as config$obs_groups, not both"),
    list(quote(obs_unit_gradients(obs, x, units = 9)), "units[1] = 9 is outside 1..8"),
    list(quote(obs_unit_gradients(obs, x, batch_size = 0)),
         "batch_size must be a single whole number >= 1"),
    list(quote(obs_unit_gradients(obs, x[-1])), "x has length 6 but the model has 7 parameters"),
    list(quote(obs_unit_gradients(model$terms$re, x)),
         "obs_unit_gradients needs data with an observation density")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse1(case[[1]]))
})

test_that("clone_ad_pack_ptr() is clone_pack(); cleared handles are found by address", {
  expect_identical(clone_ad_pack_ptr, clone_pack)
  pk <- random_pack(density_data(n_gamma = 3, n_theta = 1, precision = rep(1, 3)))
  copy <- clone_ad_pack_ptr(pk)
  expect_false(tessivorn:::is_cleared_handle(pk))
  invisible(combine_packs(pk))
  expect_true(tessivorn:::is_cleared_handle(pk))
  expect_false(tessivorn:::is_cleared_handle(copy))
  expect_error(joint_log_dens(pk, c(0, 0, 0, 1)), "external pointer is NULL (cleared?)",
               fixed = TRUE)
  expect_error(tessivorn:::is_cleared_handle(1), "expected an external pointer", fixed = TRUE)
})
