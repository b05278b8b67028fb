# Poisson counts with a CAR effect on a 40 x 50 grid (2,000 regions, 10
# counts per region, 3 fixed effects), fitted with tessivorn() and, side by
# side in the same process, by a TMB template of the same likelihood (TMB's
# compile time is not counted). The precision is the neighbourhood structure
# plus 1e-4 on the diagonal, given to gmrf() as a full-rank precision, so
# both programs maximise the same function on the same sparse Hessian; the
# intrinsic icar() term (exactly constrained) is timed after them when the
# last argument is "icar" (slow: its constraint basis is much denser).
# Prints the fit times, their ratios and the log likelihoods: tessivorn()
# (taping, search and standard errors) against TMB's MakeADFun, nlminb and
# sdreport together, and against nlminb alone.
# Usage: Rscript bench/icar_vs_tmb.R [rows cols] [threads] [icar]
suppressPackageStartupMessages(library(tessivorn))
all_args <- commandArgs(trailingOnly = TRUE)
with_icar <- length(all_args) > 0 && all_args[length(all_args)] == "icar"
args <- as.integer(all_args[all_args != "icar"])
rows <- if (length(args) >= 2) args[1] else 40L
cols <- if (length(args) >= 2) args[2] else 50L
threads <- if (length(args) >= 3) args[3] else 1L

grid_adjacency <- function(rows, cols) {
  id <- matrix(seq_len(rows * cols), rows, cols)
  edges <- rbind(cbind(as.vector(id[-rows, ]), as.vector(id[-1, ])),
                 cbind(as.vector(id[, -cols]), as.vector(id[, -1])))
  n <- rows * cols
  Matrix::sparseMatrix(i = edges[, 1], j = edges[, 2], x = 1, dims = c(n, n),
                       symmetric = TRUE)
}

set.seed(42)
n <- rows * cols
W <- grid_adjacency(rows, cols)
Q <- as(Matrix::Diagonal(n, Matrix::rowSums(W) + 1e-4) - W, "CsparseMatrix")
u <- as.vector(solve(Matrix::chol(Q + Matrix::Diagonal(n, 0.5)), rnorm(n))) * 0.5
u <- u - mean(u)
d <- data.frame(region = factor(rep(seq_len(n), each = 10), levels = seq_len(n)))
d$x1 <- rnorm(nrow(d)); d$x2 <- runif(nrow(d))
d$y <- rpois(nrow(d), exp(0.2 + 0.3 * d$x1 - 0.2 * d$x2 + u[as.integer(d$region)]))

d$node <- as.integer(d$region)
fit_time <- system.time(fit <- tessivorn(y ~ x1 + x2 + gmrf(node, Q), data = d,
                                         family = poisson(),
                                         control = tessivorn_control(threads = threads)))[["elapsed"]]
cat(sprintf("tessivorn(): %d regions, %d counts, %d thread(s): fit %.2f s, log likelihood %.4f\n",
            n, nrow(d), threads, fit_time, as.numeric(logLik(fit))))

if (requireNamespace("TMB", quietly = TRUE)) {
  term <- tessivorn:::re_term_gmrf(d$node, Q, label = "gmrf(node, Q)")
  X <- model.matrix(~ x1 + x2, d)
  dir <- tempfile("icar_tmb")
  dir.create(dir)
  src <- file.path(dir, "icar.cpp")
  writeLines(c(
    "#include <TMB.hpp>",
    "template<class Type>",
    "Type objective_function<Type>::operator() () {",
    "  DATA_VECTOR(y); DATA_MATRIX(X); DATA_SPARSE_MATRIX(Z); DATA_SPARSE_MATRIX(Q);",
    "  DATA_SCALAR(log_det_Q);",
    "  PARAMETER_VECTOR(beta); PARAMETER(log_sd); PARAMETER_VECTOR(z);",
    "  Type tau = exp(-2 * log_sd);",
    "  Type k = z.size();",
    "  Type nll = 0.5 * k * log(2 * M_PI) - 0.5 * (k * log(tau) + log_det_Q) +",
    "             0.5 * tau * (z * (Q * z)).sum();",
    "  vector<Type> eta = X * beta + Z * z;",
    "  for (int i = 0; i < y.size(); i++) nll -= dpois(y[i], exp(eta[i]), true);",
    "  return nll;",
    "}"), src)
  invisible(capture.output(TMB::compile(src)))
  dyn.load(TMB::dynlib(file.path(dir, "icar")))
  setup_time <- system.time(
    obj <- TMB::MakeADFun(list(y = d$y, X = X, Z = term$Z,
                               Q = as(term$precision$Q, "generalMatrix"),
                               log_det_Q = term$precision$log_det),
                          list(beta = c(log(mean(d$y)), 0, 0), log_sd = 0,
                               z = rep(0, ncol(term$Z))),
                          random = "z", DLL = "icar", silent = TRUE))[["elapsed"]]
  tmb_time <- system.time(opt <- nlminb(obj$par, obj$fn, obj$gr))[["elapsed"]]
  sd_time <- system.time(TMB::sdreport(obj))[["elapsed"]]
  whole <- setup_time + tmb_time + sd_time
  cat(sprintf(paste0("TMB: MakeADFun %.2f s, nlminb %.2f s, sdreport %.2f s; ",
                     "log likelihood %.4f\n"), setup_time, tmb_time, sd_time, -opt$objective))
  # tessivorn() tapes the model, fits it and computes standard errors: the
  # whole fit is compared with TMB's taping, search and sdreport together.
  cat(sprintf("fit-time ratios tessivorn / TMB: whole fit %.2f, against nlminb alone %.2f\n",
              fit_time / whole, fit_time / tmb_time))
} else {
  cat("TMB not installed: no peer figures\n")
}

if (with_icar) {
  icar_time <- system.time(icar_fit <- tessivorn(y ~ x1 + x2 + icar(region, W), data = d,
                                                 family = poisson(),
                                                 control = tessivorn_control(threads = threads)))
  cat(sprintf("tessivorn() with the intrinsic icar() term: fit %.2f s, log likelihood %.4f\n",
              icar_time[["elapsed"]], as.numeric(logLik(icar_fit))))
}
