# Build time of structured random-effect terms over many nodes, with the
# sizes that drive the fit: nonzeros of the observation design Z (each
# observation loads on about log2(nodes) basis coefficients) and of the
# coefficient precision.
# Usage: Rscript bench/structured_terms.R [n_nodes = 100000]
suppressPackageStartupMessages({library(tessivorn); library(Matrix)})

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 100000L
builder <- function(kind) getFromNamespace(paste0("re_term_", kind), "tessivorn")

bench_term <- function(label, build) {
  time <- system.time(term <- build())[["elapsed"]]
  cat(sprintf("%-28s %8.2f s  nodes %7d  nnz(Z) %9d  nnz(Q) %9d  log det %.6g\n", label, time,
              nrow(term$expand), length(term$Z@x), length(term$precision$Q@x),
              term$precision$log_det))
}

set.seed(1)
side <- as.integer(sqrt(n))
grid <- bandSparse(side, k = 1, symmetric = TRUE)
grid <- as(kronecker(grid, Diagonal(side)) + kronecker(Diagonal(side), grid), "generalMatrix")
bench_term("rw1, integer positions", function() builder("rw1")(sample(n, 2 * n, TRUE)))
bench_term("rw2, unit spacing", function() builder("rw2")(rep(seq_len(n %/% 10), 2)))
bench_term("icar, square grid", function() builder("icar")(sample(side^2, 2 * n, TRUE), grid))
bench_term("gmrf, singular, 1000 nodes", function()
  builder("gmrf")(1:1000, crossprod(diff(Diagonal(1000), differences = 2)), rank = 998))
