# Running many refits under the user's future plan: one future_lapply()
# over the tasks (future.apply chunks them, one chunk per worker), a
# progressr progressor with one step per task, and every task's error and
# warnings caught and returned with its number instead of stopping the rest.

# Threads per refit: by default one when the plan has several workers (the
# workers already use the cores), else the fit's.
refit_threads <- function(threads, object, call) {
  if (is.null(threads))
    return(if (future::nbrOfWorkers() > 1L) 1L else object$model_data$threads)
  check_count(threads, "threads", call)
}

# The fit as sent to the workers: packs are native handles that do not
# survive serialisation, so the copy carries an empty pack cache and the
# workers build what they need from the model data.
portable_fit <- function(object) {
  object$pack_cache <- new.env(parent = emptyenv())
  object
}

# list over tasks 1..n of list(value, error, warnings): `task(i)` is run
# for every i; `seed` is future.apply's future.seed (per-task random
# number streams that do not depend on how the tasks are chunked).
run_tasks <- function(n, task, seed = NULL) {
  progress <- progressr::progressor(steps = n)
  future.apply::future_lapply(seq_len(n), function(i) {
    warnings <- character()
    out <- tryCatch(
      list(value = withCallingHandlers(task(i), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }), error = NULL),
      error = function(e) list(value = NULL, error = conditionMessage(e)))
    progress()
    out$warnings <- unique(warnings)
    out
  }, future.seed = seed, future.packages = "tessivorn")
}

# data.frame(replicate/task, message) of the tasks with errors or warnings.
task_messages <- function(results, what = c("error", "warnings")) {
  what <- match.arg(what)
  msgs <- lapply(results, function(r) r[[what]])
  n <- lengths(msgs)
  data.frame(replicate = rep(seq_along(results), n), message = as.character(unlist(msgs)),
             stringsAsFactors = FALSE)
}
