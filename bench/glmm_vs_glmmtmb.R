# Poisson GLMM, 100,000 observations, 2,000 random intercepts, 3 fixed
# effects, side by side with glmmTMB in one process: one Laplace value and
# gradient at the same parameters (1 and 2 threads) and the whole fit.
# Prints times and ratios tessivorn / glmmTMB.
# Usage: Rscript bench/glmm_vs_glmmtmb.R
suppressPackageStartupMessages(library(tessivorn))
have_peer <- requireNamespace("glmmTMB", quietly = TRUE)

set.seed(1)
n_obs <- 100000; n_groups <- 2000
g <- rep(seq_len(n_groups), length.out = n_obs)
d <- data.frame(x1 = rnorm(n_obs), x2 = runif(n_obs, -1, 1), g = factor(g))
d$y <- rpois(n_obs, exp(0.5 - 0.3 * d$x1 + 0.2 * d$x2 + rnorm(n_groups, sd = 0.6)[g]))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
source(file.path(dirname(script), "example_data.R"))
model_for <- function(threads) random_intercept_pack(d, g, threads)
median_time <- function(f, n = 11) median(replicate(n, system.time(f())[["elapsed"]]))

par <- c(0.45, -0.28, 0.22, log(0.55))
# The 1- and 2-thread evaluations alternate, so that a change in the
# machine's state during the run (its timings drift by a third) weighs on
# both alike; medians over 15 rounds. Each thread owns half of the shards,
# so the 2-thread time is at least that of the slower core; on a virtual
# machine the cores' speeds can differ and drift apart (other guests on the
# same host), so each round also times the 1-thread evaluation with the R
# thread pinned to each core in turn (parallel::mcaffinity, which sets the
# affinity in place: pinning through a child process would make the next
# evaluation page-fault its buffers in again after the fork).
models <- lapply(1:2, model_for)
gamma <- attr(laplace_log_lik(models[[1]], par, rep(0, n_groups)), "gamma")  # warm start
timed <- function(m) system.time(laplace_log_lik(m, par, gamma))[["elapsed"]]
cores <- parallel::detectCores()
pinning <- cores >= 2L && !is.null(parallel::mcaffinity())
on_core <- function(cpu) {
  parallel::mcaffinity(cpu)
  on.exit(parallel::mcaffinity(seq_len(cores)))
  timed(models[[1]])
}
rounds <- replicate(15, c(vapply(models, timed, numeric(1)),
                          if (pinning) c(on_core(1L), on_core(2L))))
ours <- as.list(apply(rounds, 1, median))
cat(sprintf("tessivorn value + gradient: %.3f s (1 thread), %.3f s (2 threads), speed-up %.2f\n",
            ours[[1]], ours[[2]], ours[[1]] / ours[[2]]))
if (pinning)
  cat(sprintf(paste0("1 thread pinned to core 0: %.3f s, to core 1: %.3f s ",
                     "(2 threads against the slower core: speed-up %.2f)\n"),
              ours[[3]], ours[[4]], max(ours[[3]], ours[[4]]) / ours[[2]]))
rm(models)
# The sweeps stream their tapes and Taylor buffers through memory, so the
# speed-up above is bounded by how the machine's memory bandwidth scales.
# Measured here, next to it: one process filling a 32 MB vector, then two
# processes at once (2 = bandwidth doubles, 1 = shared).
if (.Platform$OS.type == "unix") {
  stream <- function(rounds = 30L) {
    x <- numeric(4e6)
    for (r in seq_len(rounds)) x[] <- r
    invisible(x[1L])
  }
  stream(2L)
  one <- system.time(stream())[["elapsed"]]
  two <- system.time(parallel::mclapply(1:2, function(i) stream(), mc.cores = 2L))[["elapsed"]]
  cat(sprintf("machine: memory streaming in 2 processes at once runs %.2f x one process\n",
              2 * one / two))
}

m <- model_for(2L)
fit_time <- system.time(fit <- laplace_fit(m, c(log(mean(d$y)), 0, 0, 0)))[["elapsed"]]
cat(sprintf("tessivorn laplace_fit() (2 threads): %.2f s, log likelihood %.4f\n", fit_time,
            fit$log_lik))
fe_time <- system.time(fe <- tessivorn(y ~ x1 + x2 + (1 | g), data = d, family = poisson(),
                                       control = tessivorn_control(threads = 2)))[["elapsed"]]
cat(sprintf("tessivorn() (2 threads): %.2f s, log likelihood %.4f\n", fe_time,
            as.numeric(logLik(fe))))

if (have_peer) {
  peer_fit <- system.time(pf <- glmmTMB::glmmTMB(y ~ x1 + x2 + (1 | g), family = poisson,
                                                  data = d))[["elapsed"]]
  obj <- pf$obj
  obj$fn(par); obj$gr(par)
  peer <- median_time(function() { obj$fn(par); obj$gr(par) })
  cat(sprintf("glmmTMB fn + gr: %.3f s; ratio tessivorn (2 threads) / glmmTMB = %.2f\n",
              peer, ours[[2]] / peer))
  cat(sprintf(paste0("glmmTMB whole fit: %.2f s, log likelihood %.4f; fit-time ratios ",
                     "laplace_fit() %.2f, tessivorn() %.2f\n"),
              peer_fit, as.numeric(logLik(pf)), fit_time / peer_fit, fe_time / peer_fit))
} else {
  cat("glmmTMB not installed: no peer figures\n")
}
