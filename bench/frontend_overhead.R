# Overhead of the formula front end: the 20,000-observation Poisson model of
# inst/examples/main.R fitted by tessivorn() and by laplace_fit() on packs
# built by hand (as in inst/examples/low_level.R), with the same threads.
# Both times include building the packs. tessivorn() does more than the
# optimisation: the Hessian for standard errors (central differences of the
# exact gradient), Newton polishing of the optimum and the conditional
# standard deviations of the random effects; the target is at most 10%.
# Usage: Rscript bench/frontend_overhead.R [repetitions]
suppressPackageStartupMessages(library(tessivorn))
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args)) as.integer(args[1]) else 3L

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
source(file.path(dirname(script), "example_data.R"))
d <- example_poisson_data()
threads <- max(1L, min(2L, parallel::detectCores()))

front_end <- function() {
  tessivorn(y ~ x1 + x2 + (1 | group), data = d, family = poisson,
            control = tessivorn_control(threads = threads))
}

low_level <- function() {
  model <- random_intercept_pack(d, as.integer(d$group), threads)
  laplace_fit(model, c(log(mean(d$y)), 0, 0, 0))
}

median_time <- function(f) {
  median(replicate(repetitions, system.time(result <<- f())[["elapsed"]]))
}
result <- NULL
t_front <- median_time(front_end)
fit_front <- result
t_low <- median_time(low_level)
fit_low <- result

cat(sprintf("Poisson GLMM, %d observations, %d groups, %d threads, median of %d runs\n",
            nrow(d), nlevels(d$group), threads, repetitions))
cat(sprintf("tessivorn():          %6.2f s  log lik %.4f\n", t_front, logLik(fit_front)))
cat(sprintf("laplace_fit() + packs: %5.2f s  log lik %.4f\n", t_low, fit_low$log_lik))
cat(sprintf("ratio front end / low level: %.2f (target <= 1.10)\n", t_front / t_low))
