# Gradients of single observation units, recorded in batches.

unit_grads <- function(x = pk_x, units = integer(0), batch_size = 2L, inner = FALSE,
                       negate = FALSE, config = pk_cfg(), data = pk_obs_data()) {
  .Call(routine("grad_obs_units_cpp"), data, x, config, as.integer(units), as.integer(batch_size),
      inner, negate)
}

test_that("each selected unit gives its gradient column, whatever the batch size", {
  ref <- pk_obs_unit_grads()
  G <- unit_grads()
  expect_s4_class(G, "dgCMatrix")
  expect_equal(as.matrix(G), ref, tolerance = 1e-12, ignore_attr = TRUE)
  for (b in c(1L, 2L, 10L)) {
    sel <- unit_grads(units = c(5, 0, 5), batch_size = b)
    expect_equal(as.matrix(sel), ref[, c(6, 1, 6)], tolerance = 1e-12, ignore_attr = TRUE,
                 info = paste("batch_size", b))
  }
  inner <- unit_grads(inner = TRUE, negate = TRUE)
  expect_identical(dim(inner), c(3L, 6L))
  expect_equal(as.matrix(inner), -ref[3:5, ], tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("zero entries are not stored; overflowed ones are kept, with a warning", {
  # exp(800) overflows: the derivatives in the intercept and in each unit's
  # random effect are not finite and must not come back as zeros.
  x <- c(800, 0, 0, 0, 0, 1)
  G <- unit_grads(x = x)
  expect_identical(dim(G), c(6L, 6L))
  M <- as.matrix(G)
  expect_false(any(is.finite(M[1, ])))
  expect_false(any(is.finite(M[cbind(2 + pk_obs_group, 1:6)])))
  expect_false(any(G@x == 0, na.rm = TRUE))
  expect_warning(R <- obs_unit_gradients(pk_obs_data(), x),
                 "the unit gradients has [0-9]+ non-finite value")
  expect_identical(R, G)
  # unit 3 has covariate 0, so its slope entry (row 2) is 0 and not stored
  expect_false(1L %in% unit_grads(units = 2)@i)
})

test_that("the caller's configuration list is not changed", {
  cfg <- c(pk_cfg(), list(hessian_sparsity = TRUE, compact_tape = NULL))
  before <- cfg
  unit_grads(config = cfg)
  expect_identical(cfg, before)
})

test_that("bad arguments stop with their messages", {
  no_units <- pk_obs_data()
  no_units@y <- numeric(0)
  unnamed <- pk_obs_data()
  unnamed@density <- ""
  cases <- list(
    list(quote(unit_grads(x = pk_x[-1])), "x has length 5 but the model has 6 parameters"),
    list(quote(unit_grads(batch_size = 0)), "batch_size must be a positive integer"),
    list(quote(unit_grads(data = unnamed)), "model@density is required"),
    list(quote(unit_grads(data = no_units)), "unit gradients: the term has no observation units"),
    list(quote(unit_grads(units = c(0, 6))), "unit index 6 out of range [0, 6)"),
    list(quote(unit_grads(units = -1)), "unit index -1 out of range [0, 6)"))
  for (case in cases)
    expect_identical(error_message(eval(case[[1]])), case[[2]], info = deparse1(case[[1]]))
})
