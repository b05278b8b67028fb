# Whole-fit times of the intrinsic terms against full-rank terms of the same
# sparsity, Poisson counts, through tessivorn():
#   rw1() over n_times times against ar1() on the same data;
#   icar() and bym2() on a rows x cols grid (one count per region) against
#   gmrf() with the grid's neighbourhood precision made full rank
#   (Laplacian + 0.01 I): the structure's own sparsity is the reference;
#   bym2() and gmrf() again on counts whose effect is 30% independent noise;
#   optionally icar() on big_regions regions (a grid 200 wide) with the
#   peak memory of the process.
# The two sides alternate over `rounds` rounds; medians, ratios and the load
# average are printed.
# Usage: Rscript bench/constrained_structures.R [n_times = 20000] [rows = 100]
#          [cols = 200] [rounds = 1] [big_regions = 0]
suppressPackageStartupMessages({library(tessivorn); library(Matrix)})

args <- as.integer(commandArgs(trailingOnly = TRUE))
arg <- function(k, default) if (length(args) >= k) args[k] else default
n_times <- arg(1L, 20000L)
rows <- arg(2L, 100L)
cols <- arg(3L, 200L)
rounds <- arg(4L, 1L)
big_regions <- arg(5L, 0L)
load_average <- function() paste(scan("/proc/loadavg", what = "", n = 3L, quiet = TRUE),
                                 collapse = " ")
peak_memory_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}

# Whole-fit time; also printed: the share of it after the outer search
# (target at most a third).
fit_time <- function(label, formula, data, control = tessivorn_control()) {
  elapsed <- system.time(fit <- suppressWarnings(tessivorn(formula, data = data,
                                                           family = poisson,
                                                           control = control)))[["elapsed"]]
  seconds <- fit$optimizer$seconds
  cat(sprintf("  %-30s %8.2f s  after the search %6.2f s (%3.0f%%)  log lik %14.4f  evaluations %4d\n",
              label, elapsed, seconds[["after"]], 100 * seconds[["after"]] / elapsed,
              as.numeric(logLik(fit)), fit$evaluations))
  elapsed
}

# Median times of the named formulas, fitted in turn in every round.
alternate <- function(formulas, data, labels) {
  times <- matrix(NA_real_, rounds, length(formulas), dimnames = list(NULL, labels))
  for (r in seq_len(rounds)) for (k in seq_along(formulas))
    times[r, k] <- fit_time(labels[k], formulas[[k]], data)
  apply(times, 2L, stats::median)
}

grid_graph <- function(rows, cols) {
  side_r <- bandSparse(rows, k = 1, symmetric = TRUE)
  side_c <- bandSparse(cols, k = 1, symmetric = TRUE)
  as(kronecker(side_c, Diagonal(rows)) + kronecker(Diagonal(cols), side_r), "generalMatrix")
}

# One count per region with a smooth spatial effect; with `unstructured`,
# that share of the effect's variance is independent noise (as bym2()
# models it; without it, bym2's mixing proportion goes to its bound).
grid_counts <- function(rows, cols, unstructured = 0) {
  coords <- expand.grid(r = seq_len(rows), c = seq_len(cols))
  smooth <- sin(coords$r / 6) + cos(coords$c / 8)
  n <- rows * cols
  d <- data.frame(region = seq_len(n), x = rnorm(n))
  effect <- sqrt(unstructured) * rnorm(n) + sqrt(1 - unstructured) * smooth / sd(smooth)
  d$y <- rpois(n, exp(0.3 + 0.2 * d$x + 0.5 * effect))
  d
}

cat("load average before:", load_average(), "\n")
set.seed(1)
series <- data.frame(time = seq_len(n_times), x = rnorm(n_times))
series$y <- rpois(n_times, exp(0.5 + 0.3 * series$x +
                                 cumsum(rnorm(n_times, sd = 0.05)) * 0.2))
walk <- alternate(list(y ~ x + ar1(time), y ~ x + rw1(time)), series,
                  c(sprintf("ar1, %d times", n_times), sprintf("rw1, %d times", n_times)))

grid <- grid_graph(rows, cols)
laplacian <- Diagonal(x = colSums(grid)) - grid
full_rank <- laplacian + Diagonal(nrow(grid), 0.01)
areas <- grid_counts(rows, cols)
area <- alternate(list(y ~ x + gmrf(region, full_rank), y ~ x + icar(region, grid),
                       y ~ x + bym2(region, grid)), areas,
                  sprintf("%s, %d x %d grid", c("gmrf", "icar", "bym2"), rows, cols))

mixed <- alternate(list(y ~ x + gmrf(region, full_rank), y ~ x + bym2(region, grid)),
                   grid_counts(rows, cols, unstructured = 0.3),
                   sprintf("%s, %d x %d, 30%% iid", c("gmrf", "bym2"), rows, cols))

cat(sprintf("ratio rw1 / ar1 (%d times): %.2f (target <= 1.5)\n", n_times, walk[2] / walk[1]))
cat(sprintf("ratio icar / gmrf: %.2f (target <= 1.5); bym2 / gmrf: %.2f (target <= 2)\n",
            area[2] / area[1], area[3] / area[1]))
cat(sprintf("ratio bym2 / gmrf with 30%% independent noise: %.2f (target <= 2)\n",
            mixed[2] / mixed[1]))
if (big_regions > 0L) {
  big_rows <- as.integer(ceiling(big_regions / 200L))
  big_grid <- grid_graph(big_rows, 200L)
  fit_time(sprintf("icar, %d x 200 grid", big_rows), y ~ x + icar(region, big_grid),
           grid_counts(big_rows, 200L))
}
cat(sprintf("peak memory of the process: %.0f MB\n", peak_memory_mb()))
cat("load average after:", load_average(), "\n")
