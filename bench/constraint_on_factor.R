# A first-order random walk with Poisson counts (two per node) through the
# low-level API, its sum-to-zero constraint imposed two ways: in the basis
# of the constrained space (the coefficients of rw1()'s term) or on the
# factor of the inner Hessian (the walk's own tridiagonal precision and
# control$constraints). Times one inner optimisation with derivatives from
# zero and from the mode, the two sides alternating over five rounds
# (medians), prints the log likelihoods (equal), the ratios and the load.
# Usage: Rscript bench/constraint_on_factor.R [nodes = 20000]
suppressPackageStartupMessages(library(tessivorn))

args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args)) args[1L] else 20000L
load_average <- function() paste(scan("/proc/loadavg", what = "", n = 3L, quiet = TRUE),
                                 collapse = " ")

set.seed(n)
node <- rep(seq_len(n), each = 2)
u <- cumsum(rnorm(n, sd = 0.1))
y <- rpois(2 * n, exp(0.5 + u[node] - mean(u)))
groups <- (node - 1) %/% max(1, n %/% 20)
cfg <- pack_config(transform_theta = TRUE)

walk_model <- function(Z, precision) {
  obs <- density_data(y, X = rep(1, 2 * n), A = Z, n_theta = 1, density = "poisson_obs")
  re <- density_data(n_beta = 1, n_gamma = ncol(Z), n_theta = 1, theta_map = 1,
                     precision = precision)
  ad_pack(combine_packs(obs_pack(obs, cfg, groups = groups), random_pack(re, cfg)))
}

term <- tessivorn:::re_term_rw1(node)
in_basis <- walk_model(term$Z, term$precision)
D <- Matrix::diff(Matrix::Diagonal(n))
# the walk's structure matrix has rank n - 1 and generalised determinant n
on_factor <- walk_model(Matrix::sparseMatrix(i = seq_along(node), j = node, x = 1),
                        list(Q = Matrix::crossprod(D), rank = n - 1, log_det = log(n)))
constraint <- list(constraints = list(A = matrix(1, 1, n)))

par <- c(0.5, log(0.1))
fit <- function(model, control, start) inner_opt(model, par, start, control = control)
sides <- list(basis = list(model = in_basis, control = list()),
              factor = list(model = on_factor, control = constraint))
modes <- lapply(sides, function(s) fit(s$model, s$control, numeric(s$model@sizes[["gamma"]])))

cat("load average before:", load_average(), "\n")
times <- array(NA_real_, c(5L, 2L, 2L), list(NULL, names(sides), c("from zero", "from the mode")))
for (r in 1:5) for (k in names(sides)) {
  s <- sides[[k]]
  times[r, k, 1] <- system.time(fit(s$model, s$control, numeric(s$model@sizes[["gamma"]])))[["elapsed"]]
  times[r, k, 2] <- system.time(fit(s$model, s$control, modes[[k]]$inner_opt$solution))[["elapsed"]]
}
med <- apply(times, c(2L, 3L), stats::median)
cat(sprintf("rw1 over %d nodes, log likelihood: basis %.6f, factor %.6f\n", n,
            modes$basis$log_lik, modes$factor$log_lik))
for (start in dimnames(med)[[2L]])
  cat(sprintf("  inner_opt with derivatives %s: basis %.3f s, factor %.3f s, ratio factor / basis %.2f\n",
              start, med["basis", start], med["factor", start],
              med["factor", start] / med["basis", start]))
cat("load average after:", load_average(), "\n")
