# Pack handles: combining, cloning, resolution of handles and shard lists,
# and finalizers.

owners_of <- function(h) vapply(seq_len(pack_n(h)) - 1L, function(s)
  .Call(routine("get_thread_owner"), h, s), integer(1))

test_that("combining moves the shards in order and takes over the inputs", {
  a <- pk_obs()
  b <- raw_combine_packs(pk_random(), pk_prior())
  h <- raw_combine_packs(a, b)
  expect_identical(class(h), "ad_pack_ptr")
  expect_identical(pack_n(h), 5L)
  # order: three observation groups (one random effect each), random, prior
  expect_identical(vapply(0:4, function(s) raw_shard_sizes(h, s)$nnz_grad_inner, integer(1)),
                   c(1L, 1L, 1L, 3L, 0L))
  # the default owners are shard_index mod num_threads: the indices are 0..4
  .Call(routine("assign_owner_threads"), h, 5L, NULL)
  expect_identical(owners_of(h), 0:4)
  for (old in list(a, b))
    expect_identical(error_message(pack_n(old)), "ad_pack external pointer is NULL (cleared?)")
})

test_that("combined shards take n_beta and n_theta from the first pack", {
  h <- raw_combine_packs(pk_random(n_beta = 2), pk_random(n_beta = 1))
  expect_identical(raw_shard_sizes(h, 1)$n_beta, 2L)
  expect_identical(raw_shard_sizes(h, 1)$n_theta, 1L)
})

test_that("c_ad_pack_ptr rejects bad handle lists and leaves taken handles cleared", {
  h <- pk_random()
  expect_identical(error_message(.Call(routine("c_ad_pack_ptr"), list(h, h))),
                   "handles[[2]] external pointer is NULL")
  expect_identical(error_message(pack_n(h)), "ad_pack external pointer is NULL (cleared?)")
  h <- pk_random()
  expect_identical(error_message(.Call(routine("c_ad_pack_ptr"), list(h, "x"))),
                   "handles[[2]] must be an external pointer")
  expect_identical(error_message(pack_n(h)), "ad_pack external pointer is NULL (cleared?)")
  expect_identical(error_message(.Call(routine("c_ad_pack_ptr"), list(null_ptr()))),
                   "handles[[1]] external pointer is NULL")
  expect_identical(error_message(.Call(routine("c_ad_pack_ptr"), list())),
                   "combining packs needs at least one pack handle")
})

test_that("a clone is independent, unassigned and evaluates like its source", {
  src <- raw_combine_packs(pk_random(), pk_prior())
  .Call(routine("assign_owner_threads"), src, 2L, NULL)
  copy <- .Call(routine("clone_ad_pack_ptr_impl"), src)
  expect_identical(class(copy), "ad_pack_ptr")
  expect_identical(pack_n(copy), 2L)
  expect_identical(.Call(routine("get_configured_num_threads"), copy), NA_integer_)
  expect_identical(owners_of(copy), c(0L, 0L))
  expect_false(any(vapply(0:1, function(s) .Call(routine("get_owner_thread_assigned"), copy, s), TRUE)))
  expect_identical(owners_of(src), c(0L, 1L))
  rm(src)
  invisible(gc())
  ref <- pk_ref()
  expect_equal(pack_dens(copy, pk_x), ref$random + ref$prior, tolerance = 1e-12)
})

test_that("handles are resolved strictly for evaluation and by address elsewhere", {
  plain <- pk_random()
  class(plain) <- NULL
  fake <- structure(1, class = "ad_pack_ptr")
  cleared <- pk_random()
  invisible(raw_combine_packs(cleared))
  cases <- list(
    list(quote(pack_dens(NULL, pk_x)), "ad_pack_ptr must not be NULL"),
    list(quote(pack_dens(plain, pk_x)), "expected ad_pack_ptr"),
    list(quote(pack_dens(null_ptr(), pk_x)), "expected ad_pack_ptr"),
    list(quote(pack_dens(fake, pk_x)), "expected ad_pack_ptr"),
    list(quote(pack_dens(cleared, pk_x)), "ad_pack external pointer is NULL (cleared?)"),
    list(quote(pack_n(null_ptr())), "ad_pack external pointer is NULL (cleared?)"),
    list(quote(pack_n(fake)), "ad_pack handle must be an external pointer (class ad_pack_ptr)"),
    list(quote(pack_n(NULL)), "ad_pack handle must be an external pointer (class ad_pack_ptr)"),
    list(quote(raw_shard_sizes("h", 0)), "ad_pack handle must be an external pointer (class ad_pack_ptr)"),
    list(quote(.Call(routine("clone_ad_pack_ptr_impl"), list())),
         "ad_pack handle must be an external pointer (class ad_pack_ptr)"))
  for (case in cases)
    expect_identical(error_message(eval(case[[1]])), case[[2]], info = deparse1(case[[1]]))
  # the class is only required by the evaluation routines
  expect_identical(pack_n(plain), 1L)
})

test_that("shard lists select, order and repeat shards; bad entries are named", {
  h <- raw_combine_packs(pk_random(), pk_prior(), pk_random())
  ref <- pk_ref()
  dens <- function(shards) .Call(routine("joint_log_dens"), h, pk_x, shards, FALSE)
  expect_equal(dens(integer(0)), 2 * ref$random + ref$prior, tolerance = 1e-12)
  expect_equal(dens(NULL), 2 * ref$random + ref$prior, tolerance = 1e-12)
  expect_equal(dens(c(1L, 1L)), 2 * ref$prior, tolerance = 1e-12)
  expect_equal(dens(c(2, 1)), ref$random + ref$prior, tolerance = 1e-12)
  expect_identical(error_message(dens(c(1L, NA))), "shards contains NA at position 2")
  expect_identical(error_message(dens(-1L)), "shards index -1 out of range [0, 2]")
  expect_identical(error_message(dens(c(0L, 3L))), "shards index 3 out of range [0, 2]")
})

test_that("every routine refuses a cleared handle", {
  skip_if_not_installed("callr")
  res <- callr::r(function(routine) {
    suppressPackageStartupMessages(library(tessivorn))
    dd <- density_data(n_beta = 1, n_gamma = 2, n_theta = 1, precision = c(1, 1))
    cfg <- list(beta = 0, gamma = c(0, 0), theta = 1)
    h <- .Call(routine("create_ad_shard_random_diagonal"), dd, cfg)
    invisible(.Call(routine("c_ad_pack_ptr"), list(h)))
    x <- c(0, 0.1, 0.2, 1)
    calls <- list(
      n_groups = list(h), get_sizes = list(h, 0L), get_tape_sizes = list(h, 0L),
      get_sparse_pattern = list(h, 0L), get_thread_owner = list(h, 0L),
      get_configured_num_threads = list(h), get_owner_thread_assigned = list(h, 0L),
      assign_owner_threads = list(h, 1L, NULL), clone_ad_pack_ptr_impl = list(h),
      tessivorn_attach_hessian = list(h, list()),
      joint_log_dens = list(h, x, NULL, FALSE), grad = list(h, x, NULL, FALSE, FALSE),
      hessian = list(h, x, NULL, FALSE, FALSE, FALSE))
    vapply(names(calls), function(name) tryCatch({
      do.call(.Call, c(list(routine(name)), calls[[name]]))
      "no error"
    }, error = conditionMessage), "")
  }, args = list(routine))
  expect_true(all(res == "ad_pack external pointer is NULL (cleared?)"), info = toString(res))
  expect_gte(length(res), 12L)
})

test_that("a pointer to memory that is not a pack fails the ABI check", {
  skip_if_not_installed("callr")
  res <- callr::r(function(routine) {
    suppressPackageStartupMessages(library(tessivorn))
    # the address of a registered routine's record: readable, but not a pack
    foreign <- routine("n_groups")$address
    tryCatch(.Call(routine("n_groups"), foreign), error = conditionMessage)
  }, args = list(routine))
  expect_match(res, paste0("^ad_pack ABI mismatch \\(got -?[0-9]+, need 5\\): ",
                           "rebuild the extension package against this tessivorn$"))
})

test_that("finalizers free packs once, also after combining and cloning", {
  skip_if_not_installed("callr")
  res <- callr::r(function(routine) {
    suppressPackageStartupMessages(library(tessivorn))
    dd <- density_data(n_beta = 1, n_gamma = 2, n_theta = 1, precision = c(1, 1))
    cfg <- list(beta = 0, gamma = c(0, 0), theta = 1)
    make <- function() .Call(routine("create_ad_shard_random_diagonal"), dd, cfg)
    for (k in 1:20) {
      a <- make()
      b <- make()
      both <- .Call(routine("c_ad_pack_ptr"), list(a, b))
      copy <- .Call(routine("clone_ad_pack_ptr_impl"), both)
      try(.Call(routine("c_ad_pack_ptr"), list(make(), "not a handle")), silent = TRUE)
      rm(a, b, both)
      invisible(gc())
    }
    .Call(routine("joint_log_dens"), copy, c(0, 0.5, -0.5, 1), NULL, FALSE)
  }, args = list(routine))
  expect_equal(res, 4 * dnorm(0.5, log = TRUE))
})

test_that("a random-effect pack owns its precision payload; clones share it, the last frees it", {
  live <- function() {
    gc()
    test_probe("quadform_live_payloads")
  }
  rw <- density_data(n_gamma = 3, n_theta = 1,
                     precision = list(Q = crossprod(diff(diag(3))) + diag(3), rank = 3))
  iid <- density_data(n_gamma = 3, n_theta = 1, precision = c(1, 2, 3))
  x <- c(0.1, -0.2, 0.3, 0.5)
  base <- live()
  pk <- random_pack(rw)
  value <- joint_log_dens(pk, x)
  expect_identical(live(), base + 1L)
  copy <- clone_pack(pk)
  expect_identical(live(), base + 1L)
  both <- combine_packs(pk, random_pack(iid))
  expect_identical(live(), base + 2L)
  rm(pk, both)
  expect_identical(live(), base + 1L)
  expect_identical(joint_log_dens(copy, x), value)
  rm(copy)
  expect_identical(live(), base)
  # A failed build leaves nothing behind.
  expect_error(random_pack(rw, list(theta = c(1, 2))))
  expect_identical(live(), base)
})
