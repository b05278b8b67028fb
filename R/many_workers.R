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
# for every i, each as one future of the user's plan; `seed` is NULL (no
# random numbers) or an integer or TRUE from which every task gets its own
# random number stream (the streams future.apply derives, so replicates do
# not depend on the plan or the number of workers). A worker that dies costs
# only its task, reported with the reason; the finished tasks are kept, and
# the plan's workers are started again for the tasks that remain.
run_tasks <- function(n, task, seed = NULL) {
  progress <- progressr::progressor(steps = n)
  seeds <- task_seeds(n, seed)
  run_one <- function(i) {
    warnings <- character()
    out <- tryCatch(
      list(value = withCallingHandlers(task(i), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }, tessivorn_singular = function(m) invokeRestart("muffleMessage")), error = NULL),
      error = function(e) list(value = NULL, error = conditionMessage(e)))
    out$warnings <- unique(warnings)
    out
  }
  start <- function(i) tryCatch(
    future::future(run_one(i), seed = if (is.null(seeds)) FALSE else seeds[[i]],
                   packages = "tessivorn", globals = list(run_one = run_one, i = i)),
    error = function(e) e)
  results <- vector("list", n)
  running <- list()
  collect <- function() {
    for (key in names(running)) {
      results[[as.integer(key)]] <<- task_value(running[[key]])
      progress()
    }
    running <<- list()
  }
  for (i in seq_len(n)) {
    f <- start(i)
    if (inherits(f, "error")) {
      # a worker of the plan has died: keep what the others finished, start
      # the plan's workers again and go on
      collect()
      restart_workers()
      f <- start(i)
    }
    if (inherits(f, "error")) {
      results[[i]] <- list(value = NULL, error = worker_failure(f), warnings = character())
      progress()
    } else {
      running[[as.character(i)]] <- f
    }
  }
  collect()
  # (a sequential plan ran the tasks here: their packs need not stay)
  rm(list = ls(worker_cache), envir = worker_cache)
  results
}

task_value <- function(f) {
  tryCatch(future::value(f),
           error = function(e) list(value = NULL, error = worker_failure(e), warnings = character()))
}

worker_failure <- function(e) {
  sprintf("the worker running this task failed: %s", conditionMessage(e))
}

# Restarting the current plan replaces every worker process (future keeps a
# dead one in its cluster otherwise and fails every future sent to it).
restart_workers <- function() {
  current <- future::plan("list")
  future::plan(future::sequential)
  future::plan(current)
}

# One L'Ecuyer-CMRG stream per task from `seed` (an integer, or TRUE for a
# seed drawn from the session's generator), as future.apply derives them;
# NULL when no task draws random numbers. The session's generator is left
# as it was, apart from the one draw that seed = TRUE takes.
task_seeds <- function(n, seed) {
  if (is.null(seed)) return(NULL)
  if (isTRUE(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = globalenv())
  saved_kind <- RNGkind()
  on.exit({
    RNGkind(saved_kind[1L], saved_kind[2L], saved_kind[3L])
    if (had_seed) assign(".Random.seed", saved, envir = globalenv())
    else rm(".Random.seed", envir = globalenv())
  })
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  stream <- get(".Random.seed", envir = globalenv())
  seeds <- vector("list", n)
  for (i in seq_len(n)) {
    seeds[[i]] <- parallel::nextRNGSubStream(stream)
    stream <- parallel::nextRNGStream(stream)
  }
  seeds
}

# What a worker process builds once and reuses for all its tasks of one
# bootstrap() or profile() call (each task reaches it as a future of its
# own): the last call's value, under that call's token.
worker_cache <- new.env(parent = emptyenv())

worker_cache_token <- function() basename(tempfile("tasks"))

cached_on_worker <- function(token, build) {
  if (!identical(worker_cache$token, token)) {
    worker_cache$value <- NULL
    worker_cache$value <- build()
    worker_cache$token <- token
  }
  worker_cache$value
}

# data.frame(replicate/task, message) of the tasks with errors or warnings.
task_messages <- function(results, what = c("error", "warnings")) {
  what <- match.arg(what)
  msgs <- lapply(results, function(r) r[[what]])
  n <- lengths(msgs)
  data.frame(replicate = rep(seq_along(results), n), message = as.character(unlist(msgs)),
             stringsAsFactors = FALSE)
}
