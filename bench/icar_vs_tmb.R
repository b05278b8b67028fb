# Poisson counts with an intrinsic CAR effect on a 40 x 50 grid (2,000
# regions, 10 counts per region, 3 fixed effects), fitted by tessivorn and,
# side by side in the same process, by a TMB template of the same model
# (TMB's compile time is not counted). A small ridge (1e-4 on the diagonal of
# the neighbourhood precision) makes both models proper, so the level of the
# spatial effect is identified by the intercept alone.
# Prints the fit times and their ratio.
# Usage: Rscript bench/icar_vs_tmb.R [rows cols]
suppressPackageStartupMessages(library(tessivorn))
args <- as.integer(commandArgs(trailingOnly = TRUE))
rows <- if (length(args) >= 2) args[1] else 40L
cols <- if (length(args) >= 2) args[2] else 50L

grid_precision <- function(rows, cols) {
  id <- matrix(seq_len(rows * cols), rows, cols)
  edges <- rbind(cbind(as.vector(id[-rows, ]), as.vector(id[-1, ])),
                 cbind(as.vector(id[, -cols]), as.vector(id[, -1])))
  n <- rows * cols
  W <- Matrix::sparseMatrix(i = edges[, 1], j = edges[, 2], x = 1, dims = c(n, n),
                            symmetric = TRUE)
  Matrix::Diagonal(n, Matrix::rowSums(W)) - W + Matrix::Diagonal(n, 1e-4)
}

set.seed(42)
n <- rows * cols
Q <- grid_precision(rows, cols)
u <- as.vector(solve(Matrix::chol(Q + Matrix::Diagonal(n, 0.5)), rnorm(n))) * 0.5
region <- rep(seq_len(n), each = 10)
X <- cbind(1, rnorm(length(region)), runif(length(region)))
y <- rpois(length(region), exp(drop(X %*% c(0.2, 0.3, -0.2)) + u[region]))
A <- Matrix::sparseMatrix(i = seq_along(region), j = region, x = 1,
                          dims = c(length(region), n))

obs <- density_data(y, X = X, A = A, n_theta = 1, density = "poisson_obs")
re <- density_data(n_beta = 3, n_gamma = n, n_theta = 1, theta_map = 1,
                   precision = list(Q = Q, log_det = as.numeric(Matrix::determinant(Q)$modulus)))
cfg <- pack_config(transform_theta = TRUE)
build_time <- system.time(model <- ad_pack(
  combine_packs(obs_pack(obs, cfg, groups = (region - 1) %/% 100), random_pack(re, cfg)),
  num_threads = 2))[["elapsed"]]
start <- c(log(mean(y)), 0, 0, log(0.5))
fit_time <- system.time(fit <- laplace_fit(model, start))[["elapsed"]]
cat(sprintf(paste0("tessivorn: %d regions, %d counts: packs %.2f s, fit %.2f s (2 threads), ",
                   "%d evaluations, estimates %s\n"),
            n, length(y), build_time, fit_time, fit$evaluations[["function"]],
            paste(round(c(fit$par[1:3], exp(fit$par[4])), 4), collapse = " ")))

if (requireNamespace("TMB", quietly = TRUE)) {
  dir <- tempfile("icar_tmb")
  dir.create(dir)
  src <- file.path(dir, "icar.cpp")
  writeLines(c(
    "#include <TMB.hpp>",
    "template<class Type>",
    "Type objective_function<Type>::operator() () {",
    "  DATA_VECTOR(y); DATA_MATRIX(X); DATA_IVECTOR(region); DATA_SPARSE_MATRIX(Q);",
    "  PARAMETER_VECTOR(beta); PARAMETER(log_sd); PARAMETER_VECTOR(u);",
    "  Type tau = exp(-2 * log_sd);",
    "  Type nll = -0.5 * Type(u.size()) * log(tau) + 0.5 * tau * (u * (Q * u)).sum();",
    "  vector<Type> eta = X * beta;",
    "  for (int i = 0; i < y.size(); i++)",
    "    nll -= dpois(y[i], exp(eta[i] + u[region[i]]), true);",
    "  return nll;",
    "}"), src)
  invisible(capture.output(TMB::compile(src)))
  dyn.load(TMB::dynlib(file.path(dir, "icar")))
  obj <- TMB::MakeADFun(list(y = y, X = X, region = region - 1L, Q = as(Q, "generalMatrix")),
                        list(beta = start[1:3], log_sd = start[4], u = rep(0, n)),
                        random = "u", DLL = "icar", silent = TRUE)
  tmb_time <- system.time(opt <- nlminb(obj$par, obj$fn, obj$gr))[["elapsed"]]
  cat(sprintf("TMB: fit %.2f s, estimates %s\n", tmb_time,
              paste(round(c(opt$par[1:3], exp(opt$par[4])), 4), collapse = " ")))
  cat(sprintf("fit-time ratio tessivorn / TMB: %.2f\n", fit_time / tmb_time))
} else {
  cat("TMB not installed: no peer figures\n")
}
