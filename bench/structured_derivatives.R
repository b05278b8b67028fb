# One inner optimisation with derivatives (Newton search from the mode,
# selected inverse, trace, outer gradient) of a space-time spde() model, its structured term
# taking the closed form from its parts or the sweeps of its function
# (pack_config(structured_derivatives = FALSE)). The two packs alternate in
# one process; prints the medians, their ratio and the load.
# Usage: Rscript bench/structured_derivatives.R [rounds] [nodes]   (from the repository root)
suppressPackageStartupMessages(library(tessivorn))
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[1]) else 5L
nodes <- if (length(args) >= 2L) as.integer(args[2]) else 150L
cat("load:", system("uptime", intern = TRUE), "\n")

boundary <- fmesher::fm_segm(rbind(c(0, 0), c(1, 0), c(1, 1), c(0, 1)), is.bnd = TRUE)
edge <- sqrt(2.6 / nodes)
mesh <- fmesher::fm_mesh_2d(boundary = boundary, max.edge = c(edge, 4 * edge),
                            offset = c(edge, 0.2))
set.seed(1)
d <- data.frame(x = runif(5000), y = runif(5000), w = rnorm(5000),
                year = sample.int(20L, 5000, replace = TRUE))
d$count <- rpois(5000, exp(0.3 + 0.2 * d$w + sin(4 * d$x) * cos(3 * d$y)))
model <- tessivorn(count ~ w + spde(x, y, mesh = mesh, time = year), data = d,
                   family = poisson, fit = FALSE)
md <- model$model_data
packs <- lapply(c(closed = TRUE, swept = FALSE), function(closed) {
  config <- pack_config(transform_theta = TRUE, structured_derivatives = closed)
  tessivorn:::assemble_model_pack(tessivorn:::response_packs(md, config),
                                  tessivorn:::structure_packs(md, config), 2L)
})
parameters <- model$start
# from the mode, as the outer search's evaluations start near theirs
gamma <- inner_opt(packs$closed, parameters, numeric(md$n_gamma),
                   full_output = TRUE)$inner_opt$solution
times <- list(closed = numeric(0), swept = numeric(0))
log_lik <- c(closed = NA, swept = NA)
for (r in seq_len(rounds)) {
  for (side in if (r %% 2L) c("closed", "swept") else c("swept", "closed")) {
    t <- system.time(fit <- inner_opt(packs[[side]], parameters, gamma))[["elapsed"]]
    times[[side]] <- c(times[[side]], t)
    log_lik[[side]] <- fit$log_lik
  }
}
med <- vapply(times, stats::median, 0)
cat(sprintf("%d nodes x 20 times: closed form %.3f s, sweeps %.3f s, ratio %.2f; log lik difference %.2g\n",
            mesh$n, med[["closed"]], med[["swept"]], med[["closed"]] / med[["swept"]],
            log_lik[["closed"]] - log_lik[["swept"]]))
cat("load:", system("uptime", intern = TRUE), "\n")
