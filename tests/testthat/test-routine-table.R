# The library registers its 27 public .Call routines first, in fixed order
# with their argument counts, then its internal ones; nothing is reachable by
# dynamic symbol lookup.

test_that("routine table: names, order and argument counts", {
  table <- c(get_ad_pack_raw_obs = 3, get_ad_pack_raw_parameters = 3,
             c_ad_pack_ptr = 1, tessivorn_attach_hessian = 2, n_groups = 1,
             get_sizes = 2, get_tape_sizes = 2, get_sparse_pattern = 2,
             get_thread_owner = 2, get_configured_num_threads = 1,
             get_owner_thread_assigned = 2, assign_owner_threads = 3,
             clone_ad_pack_ptr_impl = 1, create_ad_shard_random_diagonal = 2,
             create_ad_shard_random_mult = 2, joint_log_dens = 4, grad = 5,
             hessian = 6, grad_obs_units_cpp = 7, inner_opt = 7, fun_obj_fdfh = 5,
             takahashi_davis_matrix = 3, latch_parallel_threads = 1, has_openmp = 0,
             warm_openmp_runtime = 0, trace_hinv_t = 6, profile_shard_trace3_times = 6)
  internal <- c(create_ad_shard_random_structured = 2, is_null_handle = 1, test_probe = 2,
                inner_opt_gradient = 5, shard_derivative_path = 2,
                symbolic_factor_pattern = 3, cholmod_ordering = 1)
  routines <- getDLLRegisteredRoutines("tessivorn")
  calls <- routines$.Call
  all <- c(table, internal)
  expect_identical(names(calls)[seq_along(table)], paste0("_tessivorn_", names(table)))
  expect_identical(names(calls), paste0("_tessivorn_", names(all)))
  expect_identical(vapply(calls, function(r) r$numParameters, integer(1)),
                   setNames(as.integer(all), paste0("_tessivorn_", names(all))))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  # Symbols outside the table are not found by name: dynamic lookup is off.
  expect_error(.Call("R_init_tessivorn", PACKAGE = "tessivorn"), "not available")
  expect_identical(.Call(routine("has_openmp")), built_with_openmp())
  expect_null(.Call(routine("warm_openmp_runtime")))
})

test_that("library errors are Rcpp conditions whose message has no trailing newline", {
  err <- tryCatch(.Call(routine("latch_parallel_threads"), 0L),
                  error = function(e) e)
  expect_s3_class(err, c("Rcpp::exception", "C++Error", "error", "condition"), exact = TRUE)
  expect_identical(conditionMessage(err), "requested must be a positive integer")
  # Argument conversion fails before the implementation runs.
  err <- tryCatch(.Call(routine("get_ad_pack_raw_parameters"),
                        new("density_data"), list(), c("a", "b")), error = function(e) e)
  expect_match(conditionMessage(err), "Expecting a single string value", fixed = TRUE)
})
