# The multi-threaded CppAD scope around a parallel trace: its steps, the
# team size it sets up (thread-count latch), teardown on errors and the CppAD
# thread limit. Each case runs in a fresh process, where the latch's
# high-water mark starts at 1.

scope_lines <- function(n) c(
  "CppadParallelScope: drain shard eval buffers (entry)...",
  sprintf("CppadParallelScope: setup num_threads=%d", n),
  "CppadParallelScope: setup done")
teardown_lines <- c(
  "CppadParallelScope: drain shard eval buffers (exit)...",
  "CppadParallelScope: teardown (free_available + free_all)...",
  "CppadParallelScope: teardown done")
trace_lines <- function(n) c(
  scope_lines(n),
  sprintf("trace_hinv_t: threads = %d, shards = 1, params = 5", n),
  "trace_hinv_t: finished",
  teardown_lines)

# Runs `code` after the shared fixtures in a fresh R process; `traced(owner)`
# assigns the one-shard pack `h` to thread `owner` of that many threads and
# returns the printed lines and the result of a verbose trace.
scope_run <- function(code, env_vars = character()) {
  skip_if_not_installed("callr")
  setup <- bquote({
    .(crash_setup)
    S <- Matrix::sparseMatrix(i = 1:3, j = 1:3, x = c(1, 0.5, 2))
    cols <- pattern(0:2, c(0L, 3L), 3)
    traced <- function(owner, xx = x) {
      assign_threads(h, owner, owners = owner)
      value <- NULL
      lines <- utils::capture.output(
        value <- tryCatch(trace_hinv_t(h, xx, S, cols, verbose = TRUE),
                          error = conditionMessage))
      list(lines = lines, value = value)
    }
  })
  callr::r(function(setup, code) {
    env <- new.env()
    eval(setup, env)
    eval(code, env)
  }, args = list(setup = setup, code = code), env = c(callr::rcmd_safe_env(), env_vars))
}

test_that("the scope prints its steps around the trace and lifts the team to the high-water mark", {
  got <- scope_run(quote(list(one = traced(1), two = traced(2), latched = latch_threads(3),
                              after = traced(2), single = traced(1))))
  expect_identical(got$one$lines, trace_lines(1))
  expect_identical(got$two$lines, trace_lines(2))
  expect_identical(got$latched, 3L)
  expect_identical(got$after$lines, trace_lines(3))
  expect_identical(got$single$lines, trace_lines(1))
  for (run in got[c("two", "after", "single")])
    expect_equal(run$value, got$one$value, tolerance = 1e-12)
})

test_that("TESSIVORN_CLAMP_TEAM_THREADS=0 gives every trace its own team size", {
  got <- scope_run(quote(list(latched = latch_threads(3), after = traced(2))),
                   env_vars = c(TESSIVORN_CLAMP_TEAM_THREADS = "0"))
  expect_identical(got$latched, 3L)
  expect_identical(got$after$lines, trace_lines(2))
})

test_that("the scope tears CppAD down when the trace fails", {
  got <- scope_run(quote(list(bad = traced(2, x[-1]), good = traced(2), one = traced(1),
                              dens = joint_log_dens(clone_pack(h), x))))
  expect_identical(got$bad$value, "x has length 4 but the pack has 5 parameters")
  expect_identical(got$bad$lines, c(scope_lines(2), teardown_lines))
  expect_identical(got$good$lines, trace_lines(2))
  expect_equal(got$good$value, got$one$value, tolerance = 1e-12)
  expect_true(is.finite(got$dens))
})

test_that("a team beyond CppAD's thread limit is refused before set-up", {
  refused <- function(code) tryCatch({ code; "no error" }, error = conditionMessage)
  got <- scope_run(bquote(list(assigned = .(refused)(assign_threads(h, 49)),
                               latched = .(refused)(latch_threads(49)), one = traced(1))))
  limit <- "49 threads were asked for but at most 48 are supported (CppAD's per-thread memory)"
  expect_identical(got$assigned, limit)
  expect_identical(got$latched, limit)
  expect_identical(got$one$lines, trace_lines(1))
})

test_that("TESSIVORN_HOLD_MEMORY=0 (no pooled memory) gives the same multi-threaded results", {
  code <- quote(list(two = traced(2), again = traced(2), one = traced(1)))
  held <- scope_run(code)
  unheld <- scope_run(code, env_vars = c(TESSIVORN_HOLD_MEMORY = "0"))
  expect_identical(unheld$two$lines, trace_lines(2))
  expect_equal(unheld$two$value, held$two$value, tolerance = 1e-12)
  expect_equal(unheld$again$value, unheld$one$value, tolerance = 1e-12)
})
