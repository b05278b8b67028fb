# Runs tests/testthat against the installed package and prints a summary line.
suppressPackageStartupMessages(library(testthat))
library(tessivorn)
res <- as.data.frame(test_dir("tests/testthat", package = "tessivorn",
                              load_package = "installed",
                              reporter = ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE))
n_fail <- sum(res$failed) + sum(res$error)
n_pass <- sum(res$passed)
cat(sprintf("%d passed, %d failed\n", n_pass, n_fail))
quit(status = if (n_fail > 0) 1L else 0L)
