# Fit times of the terms with several hyper-parameters against the terms of
# the same size with one: an AR(1) over 20,000 time points (Poisson counts)
# against rw1 on the same times, and BYM2 on a 40 x 50 grid (2,000 regions)
# against icar on the same grid. Prints the times, their ratios and the
# load average before and after.
# The ar1/rw1 ratio is taken on n_reference times, and ar1 alone also runs
# on n_times when the two differ (rw1 imposes its sum to zero on the factor
# and keeps its own tridiagonal precision, so the ratio holds at full size).
# Usage: Rscript bench/latent_structures.R [n_times = 20000] [n_reference = 20000]
#          [rows = 40] [cols = 50]
suppressPackageStartupMessages({library(tessivorn); library(Matrix)})

args <- as.integer(commandArgs(trailingOnly = TRUE))
arg <- function(k, default) if (length(args) >= k) args[k] else default
n_times <- arg(1L, 20000L)
n_reference <- arg(2L, 20000L)
rows <- arg(3L, 40L)
cols <- arg(4L, 50L)
load_average <- function() paste(scan("/proc/loadavg", what = "", n = 3L, quiet = TRUE),
                                 collapse = " ")

fit_time <- function(label, formula, data) {
  elapsed <- system.time(fit <- suppressWarnings(tessivorn(formula, data = data,
                                                           family = poisson)))[["elapsed"]]
  cat(sprintf("%-26s %8.2f s  log lik %12.4f  evaluations %4d  theta %s\n", label, elapsed,
              as.numeric(logLik(fit)), fit$evaluations,
              paste(format(fit$theta, digits = 4), collapse = " ")))
  elapsed
}

ar1_series <- function(n) {
  d <- data.frame(time = seq_len(n), x = rnorm(n))
  latent <- as.vector(stats::arima.sim(list(ar = 0.8), n, sd = 0.4 * sqrt(1 - 0.64)))
  d$y <- rpois(n, exp(0.5 + 0.3 * d$x + latent))
  d
}

cat("load average before:", load_average(), "\n")
set.seed(1)
reference <- ar1_series(n_reference)
t_ar1 <- fit_time(sprintf("ar1, %d times", n_reference), y ~ x + ar1(time), reference)
t_rw1 <- fit_time(sprintf("rw1, %d times", n_reference), y ~ x + rw1(time), reference)
if (n_times != n_reference)
  invisible(fit_time(sprintf("ar1, %d times", n_times), y ~ x + ar1(time), ar1_series(n_times)))

side_r <- bandSparse(rows, k = 1, symmetric = TRUE)
side_c <- bandSparse(cols, k = 1, symmetric = TRUE)
grid <- as(kronecker(side_c, Diagonal(rows)) + kronecker(Diagonal(cols), side_r),
           "generalMatrix")
n_regions <- rows * cols
coords <- expand.grid(r = seq_len(rows), c = seq_len(cols))
smooth <- sin(coords$r / 6) + cos(coords$c / 8)
areas <- data.frame(region = rep(seq_len(n_regions), 2), x = rnorm(2 * n_regions))
effect <- 0.5 * (sqrt(0.3) * rnorm(n_regions) + sqrt(0.7) * smooth / sd(smooth))
areas$y <- rpois(nrow(areas), exp(0.3 + 0.2 * areas$x + effect[areas$region]))
t_bym2 <- fit_time(sprintf("bym2, %d x %d grid", rows, cols), y ~ x + bym2(region, grid), areas)
t_icar <- fit_time(sprintf("icar, %d x %d grid", rows, cols), y ~ x + icar(region, grid), areas)

cat(sprintf("ratio ar1 / rw1 (%d times):  %.2f\nratio bym2 / icar: %.2f\n", n_reference,
            t_ar1 / t_rw1, t_bym2 / t_icar))
cat("load average after:", load_average(), "\n")
