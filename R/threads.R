# Owner threads of shards and the OpenMP runtime. Thread numbers are 1-based
# on the R side (thread 1 is OpenMP thread 0).

#' Owner threads of a pack's shards
#'
#' Every shard is evaluated by one thread, its owner, in the parallel
#' evaluations of a pack. \code{assign_threads()} gives owners to all shards:
#' cyclically over \code{num_threads} threads, or as listed in \code{owners}.
#' A pack assigned to more than one thread is refused by the serial
#' evaluations (\code{\link{joint_log_dens}()} and friends); evaluate a
#' \code{\link{clone_pack}()} of it there.
#'
#' @param pack a pack handle.
#' @param num_threads number of threads.
#' @param owners \code{NULL}, or one thread number (in \code{1..num_threads})
#'   per shard.
#' @param shard shard numbers (1-based); \code{NULL} for all shards.
#' @param requested requested number of threads.
#' @return \code{assign_threads()}: the pack, invisibly.
#'   \code{thread_owner()}: the owner thread of each shard (1-based).
#'   \code{owner_assigned()}: whether each shard has been given an owner.
#'   \code{configured_threads()}: the thread count of the last assignment,
#'   \code{NA} before any. \code{latch_threads()}: the number of threads a
#'   parallel region for \code{requested} threads gets (never fewer than the
#'   largest team used so far in the session, unless the environment
#'   variable \code{TESSIVORN_CLAMP_TEAM_THREADS} is \code{"0"}).
#'   \code{has_openmp()}: whether the package was compiled with OpenMP
#'   (without it, every evaluation runs on one thread). \code{warm_openmp()}: \code{NULL},
#'   invisibly, after starting the OpenMP runtime with dynamic thread
#'   adjustment switched off.
#' @name threads
NULL

#' @rdname threads
#' @export
assign_threads <- function(pack, num_threads = 1L, owners = NULL) {
  call <- sys.call()
  ptr <- pack_handle(pack, call)
  num_threads <- check_count(num_threads, "num_threads", call)
  if (!is.null(owners)) {
    n <- pack_n_shards(ptr)
    if (length(owners) != n)
      abort(call, "owners must have length n_shards (%d), got %d", n, length(owners))
    owners <- check_indices(owners, "owners", num_threads, call)
  }
  .Call(`_tessivorn_assign_owner_threads`, ptr, num_threads, owners)
  invisible(pack)
}

# Per-shard query over the selected shards (all when NULL).
per_shard <- function(pack, shard, routine, value, call) {
  ptr <- pack_handle(pack, call)
  idx <- shard_indices(shard, ptr, call, "shard")
  if (is.null(idx)) idx <- seq_len(pack_n_shards(ptr)) - 1L
  vapply(idx, function(s) .Call(routine, ptr, s), value)
}

#' @rdname threads
#' @export
thread_owner <- function(pack, shard = NULL) {
  per_shard(pack, shard, `_tessivorn_get_thread_owner`, integer(1), sys.call()) + 1L
}

#' @rdname threads
#' @export
owner_assigned <- function(pack, shard = NULL) {
  per_shard(pack, shard, `_tessivorn_get_owner_thread_assigned`, logical(1), sys.call())
}

#' @rdname threads
#' @export
configured_threads <- function(pack) {
  .Call(`_tessivorn_get_configured_num_threads`, pack_handle(pack, sys.call()))
}

#' @rdname threads
#' @export
latch_threads <- function(requested) {
  .Call(`_tessivorn_latch_parallel_threads`,
        check_count(requested, "requested", sys.call()))
}

#' @rdname threads
#' @export
has_openmp <- function() .Call(`_tessivorn_has_openmp`)

#' @rdname threads
#' @export
warm_openmp <- function() invisible(.Call(`_tessivorn_warm_openmp_runtime`))
