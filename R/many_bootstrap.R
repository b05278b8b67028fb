# Parametric bootstrap: responses simulated from the fit, each refitted with
# the stored model structure, a statistic of every refit.

#' Parametric bootstrap of a fitted model
#'
#' Simulates \code{nsim} responses from the fit (\code{\link{simulate.tessivorn}()}),
#' refits the model to each (\code{\link{refit}()}, warm-started at the
#' fit's estimates) and applies \code{FUN} to every refit, as
#' \code{bootMer()} of lme4 does.
#'
#' The refits run as futures, one per replicate, under the
#' \code{future::plan()} that is set: sequentially by default, on several
#' local processes with \code{plan(multisession, workers = 4)}, or on a
#' cluster with a future backend such as \code{future.batchtools}. Each
#' worker receives the fit once, builds the packs of the terms that do not
#' depend on the response (random effects, priors) once and reuses them for
#' all its refits; the observation terms hold the response and are built for
#' each refit. A worker that dies (killed, out of memory) costs only the
#' replicate it was running, which is reported as failed with the reason;
#' the plan's workers are then started again for the remaining replicates. Progress is reported through \pkg{progressr}: wrap the call
#' in \code{progressr::with_progress()} or set \code{progressr::handlers(global = TRUE)}.
#'
#' \strong{Threads and workers.} Every refit evaluates its observation
#' shards with \code{threads} threads, so the cores in use are the number of
#' workers times \code{threads}. With \code{threads = NULL} a refit uses one
#' thread when the plan has more than one worker and the fit's threads
#' (\code{tessivorn_control(threads = )}) otherwise. Many small refits run
#' best as one worker per core with one thread each; a few large ones (many
#' observations per shard) may gain from fewer workers with more threads.
#' Keep workers times threads at most the number of cores available.
#'
#' \strong{Reproducibility.} Every replicate draws from its own parallel
#' random number stream (L'Ecuyer-CMRG, the streams of future.apply's
#' \code{future.seed}), derived from \code{seed}; the replicates are the same
#' whatever the plan and the number of workers. With \code{seed = NULL} the
#' streams are derived from the session's random number generator, so
#' \code{set.seed()} before the call makes them reproducible too.
#'
#' \strong{Failures.} A replicate whose simulation, refit or \code{FUN}
#' fails, or whose \code{FUN} returns a value of another length than for
#' the fit, is kept as a row of \code{NA} and listed with its number and
#' error message in \code{$failed}; a warning says how many failed.
#' Warnings of the refits (for example about convergence) are collected in
#' \code{$warnings} with their replicate numbers.
#'
#' @param object a fitted model.
#' @param nsim number of bootstrap replicates.
#' @param FUN a function of a fit returning a numeric vector (by default
#'   the fixed effects); further arguments in \code{...}.
#' @param seed \code{NULL} or a single integer from which the replicates'
#'   random number streams are derived.
#' @param threads threads per refit (see Details).
#' @param re.form \code{NA} (new random effects in every simulation) or
#'   \code{NULL} (random effects held at their conditional modes), as in
#'   \code{\link{simulate.tessivorn}()}.
#' @param ... further arguments of \code{FUN}.
#' @return An object of class \code{"tessivorn_bootstrap"}: \code{t} (an
#'   \code{nsim} x \code{length(t0)} matrix of the replicates, rows of
#'   \code{NA} for failed ones), \code{t0} (\code{FUN} of the fit),
#'   \code{nsim}, \code{failed} and \code{warnings} (data frames of replicate
#'   number and message), \code{seed}, \code{threads} and the call. Methods:
#'   \code{print}, \code{summary} (bias, standard error and percentile
#'   intervals), \code{\link[=confint.tessivorn_bootstrap]{confint}} and
#'   \code{as.data.frame}.
#' @examples
#' \donttest{
#' set.seed(1)
#' d <- data.frame(g = factor(rep(1:10, each = 10)), x = rnorm(100))
#' d$y <- rpois(100, exp(0.5 + 0.3 * d$x + rnorm(10, sd = 0.5)[d$g]))
#' fit <- tessivorn(y ~ x + (1 | g), data = d, family = poisson)
#' b <- bootstrap(fit, nsim = 20, FUN = function(f) c(fixef(f), f$sd), seed = 1)
#' summary(b)
#' confint(b)
#' # the same replicates on two local worker processes:
#' # future::plan(future::multisession, workers = 2)
#' # b2 <- bootstrap(fit, nsim = 20, FUN = function(f) c(fixef(f), f$sd), seed = 1)
#' }
#' @export
bootstrap <- function(object, ...) UseMethod("bootstrap")

#' @rdname bootstrap
#' @export
bootstrap.tessivorn <- function(object, nsim = 100, FUN = fixef, seed = NULL, threads = NULL,
                                re.form = NA, ...) {
  call <- sys.call()
  refuse_without_predictions(object, "bootstrap()")
  nsim <- check_count(nsim, "nsim", call)
  FUN <- match.fun(FUN)
  use_random_effects(re.form)  # checks re.form before any refit
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is_whole(seed) ||
                         abs(seed) > .Machine$integer.max))
    abort(call, "seed must be NULL or a single whole number (an integer)")
  t0 <- FUN(object, ...)
  if (!is.numeric(t0) || !length(t0) || !is.null(dim(t0)))
    abort(call, "FUN must return a numeric vector for the fit, not %s",
          if (is.numeric(t0) && length(t0)) "an array" else describe_value(t0))
  threads <- refit_threads(threads, object, call)
  task <- bootstrap_task(portable_fit(object), FUN, list(...), length(t0), threads, re.form)
  results <- run_tasks(nsim, task, seed = if (is.null(seed)) TRUE else as.integer(seed))
  t <- matrix(NA_real_, nsim, length(t0), dimnames = list(NULL, names(t0)))
  for (i in seq_len(nsim)) if (is.null(results[[i]]$error)) t[i, ] <- results[[i]]$value
  failed <- task_messages(results, "error")
  if (nrow(failed))
    warning(sprintf("%d of %d bootstrap refits failed (replicate%s %s); see $failed",
                    nrow(failed), nsim, if (nrow(failed) > 1L) "s" else "",
                    paste(failed$replicate, collapse = ", ")), call. = FALSE)
  structure(list(t = t, t0 = t0, nsim = nsim, failed = failed,
                 warnings = task_messages(results, "warnings"), seed = seed,
                 threads = threads, call = call),
            class = "tessivorn_bootstrap")
}

# One replicate: simulate with the replicate's random number stream, refit,
# apply FUN. The response-free packs are built on a worker's first replicate
# and cloned for the others.
bootstrap_task <- function(object, FUN, fun_args, n_values, threads, re.form) {
  token <- worker_cache_token()
  function(i) {
    structure <- cached_on_worker(token, function()
      structure_packs(object$model_data, pack_config(transform_theta = TRUE)))
    y <- simulate(object, nsim = 1L, re.form = re.form)[[1L]]
    fit <- refit_response(object, checked_response(object, y), threads, structure)
    value <- do.call(FUN, c(list(fit), fun_args))
    if (!is.numeric(value) || length(value) != n_values)
      stop(sprintf("FUN returned %s of length %d, not a numeric vector of length %d as for the fit",
                   class(value)[1L], length(value), n_values), call. = FALSE)
    as.vector(value)
  }
}
