# Parametric bootstrap of the example model of inst/examples/main.R
# (Poisson, 20,000 observations, 1,000 random intercepts, 3 fixed effects):
# nsim refits sequentially (one thread) and on two multisession workers (one
# thread each), with the speed-up, a check that both give the same
# replicates, and the load average before and after each run (the machine
# may be shared).
# Usage: Rscript bench/bootstrap_workers.R [nsim]   (default 200)
suppressPackageStartupMessages({library(tessivorn); library(future)})

args <- commandArgs(trailingOnly = TRUE)
nsim <- if (length(args)) as.integer(args[1]) else 200L

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
source(file.path(dirname(script), "example_data.R"))
d <- example_poisson_data()
fit <- tessivorn(y ~ x1 + x2 + (1 | group), data = d, family = poisson)
stat <- function(f) c(fixef(f), f$sd)

load_average <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                                 collapse = " ")
timed <- function(label) {
  before <- load_average()
  elapsed <- system.time(b <- bootstrap(fit, nsim = nsim, FUN = stat, seed = 1))[["elapsed"]]
  cat(sprintf("%-28s %7.1f s (%.2f s per refit)  load before %s, after %s\n", label, elapsed,
              elapsed / nsim, before, load_average()))
  list(b = b, elapsed = elapsed)
}

cat(sprintf("%d bootstrap refits, %d observations\n", nsim, nrow(d)))
plan(sequential)
one <- timed("sequential, 1 thread")
plan(multisession, workers = 2)
# start both workers and load the package there before timing
started <- system.time(invisible(future.apply::future_lapply(1:2, function(i)
  requireNamespace("tessivorn", quietly = TRUE))))[["elapsed"]]
cat(sprintf("%-28s %7.1f s\n", "starting 2 workers", started))
two <- timed("multisession, 2 workers")
plan(sequential)
cat(sprintf("speed-up %.2f; same replicates: %s; failed refits: %d and %d\n",
            one$elapsed / two$elapsed, isTRUE(all.equal(one$b$t, two$b$t, tolerance = 0)),
            nrow(one$b$failed), nrow(two$b$failed)))
print(summary(two$b))
