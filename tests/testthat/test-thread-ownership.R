# Owner threads of shards, the configured thread count of a pack, and the
# process-wide thread-count latch.

# Observation pack with one shard per observation.
pack_with_shards <- function(n) {
  dd <- raw_density_data(beta_map = raw_dgc(1, 1, 1, 1), XTp = raw_dgc(rep(1, n), seq_len(n), 1, n),
                         ATp = raw_dgc(integer(0), integer(0), 0, n),
                         elgm_matrix = raw_dgc(integer(0), integer(0), n, 0), y = rep(1, n))
  cfg <- raw_config(dd, obs_groups = raw_groups(as.list(seq_len(n) - 1L), n))
  .Call(routine("get_ad_pack_raw_obs"), dd, cfg, "poisson_obs")
}
owners_of <- function(h, n) vapply(seq_len(n) - 1L, function(s) .Call(routine("get_thread_owner"), h, s), 1L)
assigned_of <- function(h, n) vapply(seq_len(n) - 1L, function(s) .Call(routine("get_owner_thread_assigned"), h, s), TRUE)

test_that("owners are assigned cyclically by default and dropped by cloning", {
  h <- pack_with_shards(7)
  expect_identical(.Call(routine("get_configured_num_threads"), h), NA_integer_)
  expect_false(any(assigned_of(h, 7)))

  expect_null(.Call(routine("assign_owner_threads"), h, 3L, NULL))
  expect_identical(owners_of(h, 7), c(0L, 1L, 2L, 0L, 1L, 2L, 0L))
  expect_true(all(assigned_of(h, 7)))
  expect_identical(.Call(routine("get_configured_num_threads"), h), 3L)

  cl <- .Call(routine("clone_ad_pack_ptr_impl"), h)
  expect_identical(.Call(routine("get_configured_num_threads"), cl), NA_integer_)
  expect_false(any(assigned_of(cl, 7)))
  expect_identical(owners_of(cl, 7), integer(7))
})

test_that("explicit owners are coerced, validated in one pass and reported", {
  h <- pack_with_shards(3)
  .Call(routine("assign_owner_threads"), h, 2L, c(0, 1, 1))
  expect_identical(owners_of(h, 3), c(0L, 1L, 1L))
  expect_identical(.Call(routine("get_configured_num_threads"), h), 2L)

  expect_error(.Call(routine("assign_owner_threads"), h, 2L, c(0L, 1L)),
               "owners must have length n_shards (3), got 2", fixed = TRUE)
  # Owners before the rejected entry are already written; the pack's count is not.
  expect_error(.Call(routine("assign_owner_threads"), h, 4L, c(3L, 2L, NA)),
               "owners[2] = -2147483648 is outside [0, num_threads)", fixed = TRUE)
  expect_identical(owners_of(h, 3), c(3L, 2L, 1L))
  expect_identical(.Call(routine("get_configured_num_threads"), h), 2L)
  for (bad in list(c(0L, -1L, 0L), c(0L, 0L, 4L)))
    expect_error(.Call(routine("assign_owner_threads"), h, 4L, bad),
                 sprintf("owners[%d] = %d is outside [0, num_threads)",
                         which(bad < 0 | bad >= 4) - 1L, bad[bad < 0 | bad >= 4]), fixed = TRUE)
})

test_that("bad thread counts, shard indices and handles are R errors", {
  h <- pack_with_shards(2)
  for (handle in list(h, NULL, "not a handle"))
    expect_error(.Call(routine("assign_owner_threads"), handle, 0L, NULL),
                 "num_threads must be a positive integer", fixed = TRUE)
  for (s in c(-1L, 2L))
    expect_error(.Call(routine("get_thread_owner"), h, s),
                 sprintf("shard index %d out of range [0, 1]", s), fixed = TRUE)
  expect_error(.Call(routine("get_owner_thread_assigned"), h, NA_integer_), "out of range")

  .Call(routine("c_ad_pack_ptr"), list(h))
  expect_error(.Call(routine("get_thread_owner"), h, 0L),
               "ad_pack external pointer is NULL (cleared?)", fixed = TRUE)
  expect_error(.Call(routine("get_configured_num_threads"), h),
               "ad_pack external pointer is NULL (cleared?)", fixed = TRUE)
})

test_that("non-pointer handles never reach the pack", {
  skip_if_not_installed("callr")
  got <- callr::r(function(routine) {
    calls <- list(
      function(x) .Call(routine("get_thread_owner"), x, 0L),
      function(x) .Call(routine("get_owner_thread_assigned"), x, 0L),
      function(x) .Call(routine("get_configured_num_threads"), x),
      function(x) .Call(routine("assign_owner_threads"), x, 2L, NULL))
    handles <- list(NULL, 1L, "ptr", list(1))
    unlist(lapply(calls, function(f) vapply(handles, function(x)
      tryCatch({ f(x); "no error" }, error = conditionMessage), "")))
  }, args = list(routine))
  expect_identical(got, rep("ad_pack handle must be an external pointer (class ad_pack_ptr)", 16))
})

test_that("the thread-count latch keeps the largest team unless switched off", {
  skip_if_not_installed("callr")
  # Fresh processes: the high-water mark is process-wide state.
  latch <- function(clamp, requests) callr::r(function(clamp, requests, routine) {
    if (!is.na(clamp)) Sys.setenv(TESSIVORN_CLAMP_TEAM_THREADS = clamp)
    f <- routine("latch_parallel_threads")
    vapply(requests, function(n) .Call(f, n), 1L)
  }, args = list(clamp, requests, routine))
  requests <- c(1L, 4L, 2L, 1L, 3L, 6L)
  expect_identical(latch(NA, requests), c(1L, 4L, 4L, 1L, 4L, 6L))
  expect_identical(latch("0", requests), c(1L, 4L, 2L, 1L, 3L, 6L))
  for (other in c("00", " 0", "1", ""))
    expect_identical(latch(other, requests), c(1L, 4L, 4L, 1L, 4L, 6L), info = other)
})

test_that("a team beyond CppAD's thread limit is refused without raising the latch", {
  skip_if_not_installed("callr")
  got <- callr::r(function(routine) {
    f <- routine("latch_parallel_threads")
    list(big = tryCatch(.Call(f, 49L), error = conditionMessage), after = .Call(f, 2L))
  }, args = list(routine))
  expect_identical(got$big,
                   "49 threads were asked for but at most 48 are supported (CppAD's per-thread memory)")
  expect_identical(got$after, 2L)
})

test_that("latch argument checks and OpenMP routines", {
  for (bad in c(0L, -1L, NA_integer_))
    expect_error(.Call(routine("latch_parallel_threads"), bad),
                 "requested must be a positive integer", fixed = TRUE)
  expect_identical(.Call(routine("latch_parallel_threads"), 1L), 1L)
  expect_identical(.Call(routine("has_openmp")), built_with_openmp())
  expect_null(.Call(routine("warm_openmp_runtime")))
})

test_that("inside a parallel region a shard passes the owner check on its owner thread only", {
  skip_if_not(has_openmp())
  got <- test_probe("shard_thread_ok", 2L)
  skip_if(got$team < 2L, "OpenMP started a single thread")
  # rows: asking thread, columns: owner
  expect_identical(got$inside, matrix(c(TRUE, FALSE, FALSE, TRUE), 2L))
  # outside a region the calling thread evaluates every shard in turn
  expect_identical(got$outside, c(TRUE, TRUE))
})
