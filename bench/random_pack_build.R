# Build time and peak memory of random-effect packs over many random effects:
# independent effects (random_diagonal) and a first-order random walk with a
# sparse tridiagonal precision (random_mult).
# Usage: Rscript bench/random_pack_build.R [n_effects = 100000]
suppressPackageStartupMessages({library(tessivorn); library(Matrix)})

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 100000L

# Peak resident memory of this process (Linux); writing "5" to clear_refs
# resets the mark so each build is measured on its own.
peak_rss_mb <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
reset_peak_rss <- function() {
  invisible(try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE))
}

bench_build <- function(label, data) {
  config <- pack_config(theta = 1)
  invisible(gc(reset = TRUE))
  reset_peak_rss()
  seconds <- system.time(pack <- random_pack(data, config))[["elapsed"]]
  r_heap_mb <- sum(gc()[, 6])
  sizes <- shard_sizes(pack)
  cat(sprintf("%-15s n = %d: build %6.2f s, peak RSS %7.1f MB, R heap max %6.1f MB, Hessian entries %d\n",
              label, n, seconds, peak_rss_mb(), r_heap_mb, sizes$nnz_hes_outer))
  invisible(pack)
}

diagonal <- density_data(n_gamma = n, n_theta = 1, precision = rep(1, n))
Q <- bandSparse(n, k = 0:1, symmetric = TRUE,
                diagonals = list(c(1, rep(2, n - 2), 1), rep(-1, n - 1)))
walk <- density_data(n_gamma = n, n_theta = 1,
                     precision = list(Q = Q, rank = n - 1, log_det = 0))

bench_build("random_diagonal", diagonal)
bench_build("random_mult", walk)
