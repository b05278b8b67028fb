# Build and evaluation cost of a Poisson observation pack: 100,000
# observations, a fixed-effect design of 5 columns and 2,000 random
# intercepts, split into 1, 10 and 100 observation groups (shards). Each
# configuration runs in its own R process so its peak memory is its own. A
# second table builds 10 groups at 25,000 / 50,000 / 100,000 observations to
# show how building grows with the number of observations.
# Usage: Rscript bench/obs_pack_build.R
suppressPackageStartupMessages(library(tessivorn))

run_one <- function(n_obs, n_groups_shards, n_re = 2000L, n_x = 5L) {
  set.seed(1)
  group <- rep_len(seq_len(n_re), n_obs)
  X <- cbind(1, matrix(rnorm(n_obs * (n_x - 1)), n_obs))
  A <- Matrix::sparseMatrix(i = seq_len(n_obs), j = group, x = 1,
                            dims = c(n_obs, n_re))
  y <- rpois(n_obs, exp(0.2 + rnorm(n_re, sd = 0.5)[group]))
  data <- density_data(y, X = X, A = A, n_theta = 1, density = "poisson_obs")
  config <- pack_config(beta = rep(0, n_x), gamma = rep(0, n_re), theta = 1)
  shard <- (group - 1L) %% n_groups_shards
  build <- system.time(pack <- obs_pack(data, config, groups = shard))[["elapsed"]]
  x <- c(rep(0.01, n_x), rep(0, n_re), 1)
  value <- system.time(joint_log_dens(pack, x))[["elapsed"]]
  gradient <- system.time(joint_log_dens_grad(pack, x))[["elapsed"]]
  hessian <- system.time(joint_log_dens_hessian(pack, x))[["elapsed"]]
  status <- readLines("/proc/self/status")
  peak <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE))) / 1024
  c(n_obs = n_obs, shards = n_groups_shards, build_s = build, value_s = value,
    gradient_s = gradient, hessian_s = hessian, peak_rss_mb = peak)
}

in_subprocess <- function(n_obs, shards) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(tessivorn))",
               deparse(call("<-", quote(run_one), run_one)),
               sprintf("r <- run_one(%d, %d)", n_obs, shards),
               "cat(paste(names(r), r, sep = '=', collapse = ' '))"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  kv <- strsplit(strsplit(tail(out, 1), " ")[[1]], "=")
  setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
}

fmt <- function(rows) {
  df <- as.data.frame(do.call(rbind, rows))
  df$build_us_per_obs <- round(1e6 * df$build_s / df$n_obs, 2)
  print(df, row.names = FALSE)
}

cat("Poisson observation pack, 100,000 observations, 5 fixed effects, 2,000 random intercepts\n")
fmt(lapply(c(1L, 10L, 100L), function(s) in_subprocess(100000L, s)))
cat("\nBuild growth with the number of observations (10 shards)\n")
fmt(lapply(c(25000L, 50000L, 100000L), function(n) in_subprocess(n, 10L)))
