# What glibc's malloc thresholds around parallel evaluations are worth: the
# Poisson GLMM of glmm_vs_glmmtmb.R (100,000 counts, 2,000 intercepts), one
# Laplace value + gradient on 2 threads (median of 15) and a whole
# laplace_fit() on 2 threads, with the thresholds raised before the first
# evaluation (mmap threshold 32 MB, trim threshold 128 MB, through mallopt)
# and with glibc's own dynamic thresholds. glibc cannot read its settings
# back, so each side runs in its own process; the sides alternate, and the
# medians over the rounds are compared. Prints the machine's load with the
# figures, and the minor page faults per evaluation (memory taken from the
# system again), which do not depend on the load. (TESSIVORN_KEEP_HEAP=0 keeps older builds of the library, which
# raised the thresholds themselves, from doing so.)
# Usage: Rscript bench/malloc_thresholds.R [rounds]
args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])

one_side <- function(raise) {
  if (raise) {
    Rcpp::cppFunction(includes = "#include <malloc.h>", cacheDir = Sys.getenv("BENCH_CACHE"),
                      code = "void raise_thresholds() {
                                mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
                                mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024); }")
    raise_thresholds()
  }
  suppressPackageStartupMessages(library(tessivorn))
  source(file.path(dirname(script), "example_data.R"))
  set.seed(1)
  n_obs <- 100000; n_groups <- 2000
  g <- rep(seq_len(n_groups), length.out = n_obs)
  d <- data.frame(x1 = rnorm(n_obs), x2 = runif(n_obs, -1, 1))
  d$y <- rpois(n_obs, exp(0.5 - 0.3 * d$x1 + 0.2 * d$x2 + rnorm(n_groups, sd = 0.6)[g]))
  m <- random_intercept_pack(d, g, 2L)
  par <- c(0.45, -0.28, 0.22, log(0.55))
  gamma <- attr(laplace_log_lik(m, par, rep(0, n_groups)), "gamma")
  # minor page faults of the process (all threads): field 10 of /proc/self/stat
  faults <- function() as.numeric(strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")),
                                           " ")[[1L]][8L])
  before <- faults()
  eval_time <- median(replicate(15, system.time(laplace_log_lik(m, par, gamma))[["elapsed"]]))
  faults_per_eval <- (faults() - before) / 15
  fit_time <- system.time(laplace_fit(m, c(log(mean(d$y)), 0, 0, 0)))[["elapsed"]]
  rss <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  cat(eval_time, fit_time, as.numeric(gsub("[^0-9]", "", rss)) / 1024, faults_per_eval, "\n")
}

if (identical(args[1L], "side")) {
  one_side(identical(args[2L], "raised"))
} else {
  rounds <- if (length(args)) as.integer(args[1L]) else 3L
  cache <- file.path(tempdir(), "mallopt")
  run <- function(raise) {
    env <- c("TESSIVORN_KEEP_HEAP=0", paste0("BENCH_CACHE=", cache))
    out <- system2("Rscript", c(shQuote(script), "side", if (raise) "raised" else "glibc"),
                   stdout = TRUE, env = env)
    as.numeric(strsplit(trimws(out[length(out)]), " ")[[1L]])
  }
  cat("load before:", system("uptime", intern = TRUE), "\n")
  run(TRUE)  # compiles the mallopt call once, outside the rounds
  got <- lapply(seq_len(rounds), function(r) list(kept = run(TRUE), glibc = run(FALSE)))
  cat("load after: ", system("uptime", intern = TRUE), "\n")
  side <- function(name) apply(sapply(got, `[[`, name), 1, median)
  kept <- side("kept"); glibc <- side("glibc")
  cat(sprintf("value + gradient (2 threads): raised %.3f s, glibc's %.3f s, ratio %.2f\n",
              kept[1], glibc[1], kept[1] / glibc[1]))
  cat(sprintf("laplace_fit() (2 threads):    raised %.2f s, glibc's %.2f s, ratio %.2f\n",
              kept[2], glibc[2], kept[2] / glibc[2]))
  cat(sprintf("peak RSS:                     raised %.0f MB, glibc's %.0f MB\n", kept[3], glibc[3]))
  cat(sprintf("minor page faults per value + gradient: raised %.0f, glibc's %.0f\n", kept[4], glibc[4]))
}
