# Runs tests/testthat against the installed package. The last line printed
# is "N passed, N failed"; the exit status is non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
# This runner is never CRAN's: tests that CRAN should skip (a package build)
# run here.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
counts <- tryCatch({
  suppressPackageStartupMessages(library(tessivorn))
  res <- as.data.frame(test_dir("tests/testthat", package = "tessivorn",
                                load_package = "installed",
                                reporter = SummaryReporter$new(show_praise = FALSE),
                                stop_on_failure = FALSE))
  c(passed = sum(res$passed), failed = sum(res$failed) + sum(res$error))
}, error = function(e) {
  message("test run failed: ", conditionMessage(e))
  c(passed = 0, failed = 1)
})
cat(sprintf("%d passed, %d failed\n", counts[["passed"]], counts[["failed"]]))
quit(status = if (counts[["failed"]] > 0) 1L else 0L)
