# Third-derivative trace of the inverse Hessian and its per-shard timing.

#' Trace of the inverse Hessian against third derivatives
#'
#' For every parameter \eqn{x_j} of the model, sums over the shards of a pack
#' \deqn{t_j = \frac{1}{2} \sum_c s_c^\top \frac{\partial \nabla^2_{\gamma\gamma} f}{\partial x_j} s_c,}
#' where \eqn{f} is the joint log density and \eqn{s_c} are the columns of
#' \code{LinvPt}. With \eqn{S S^\top = H^{-1}}, \eqn{H} the negative Hessian of
#' \eqn{f} in the random effects, this is \eqn{-\frac{1}{2}\mathrm{tr}(H^{-1}
#' \partial H / \partial x_j)}, the third-derivative part of the gradient of the
#' Laplace log-determinant. Shards are evaluated in parallel on their owner
#' threads.
#'
#' @param pack an \code{"ad_pack"} object or its pack handle
#'   (\code{"ad_pack_ptr"}); owner threads must have been assigned.
#' @param x the full parameter vector (\code{beta}, \code{gamma},
#'   \code{theta}).
#' @param LinvPt a square root \eqn{S} of \eqn{H^{-1}} as a compressed-column
#'   matrix (\code{"dgCMatrix"}): one row per random effect, in the model's
#'   order, one column per factor column.
#' @param LinvPtColumns a compressed-column pattern (for example an
#'   \code{"ngCMatrix"}) with one column per shard, in shard order: an entry
#'   in row \eqn{k} of column \eqn{s} means that shard \eqn{s} needs column
#'   \eqn{k} of \code{LinvPt} (list the columns that touch the random effects
#'   of the shard; shards without a column contribute nothing).
#' @param verbose print progress lines.
#' @param h optional values of \eqn{H^{-1}} for shards that compute their
#'   contribution from them; \code{NULL} for none.
#' @return A numeric vector of the length of \code{x}.
#' @export
trace_hinv_t <- function(pack, x, LinvPt, LinvPtColumns, verbose = FALSE, h = NULL) {
  call <- sys.call()
  ptr <- pack_handle(pack, call)
  check_trace_factor_shape(ptr, LinvPt, LinvPtColumns, call)
  if (!is.null(h)) h <- check_numeric(h, "h", call, finite = FALSE)
  trace <- .Call(`_tessivorn_trace_hinv_t`, ptr, check_numeric(x, "x", call, finite = FALSE),
                 LinvPt, LinvPtColumns, check_flag(verbose, "verbose", call), h)
  # an overflow (x far outside the densities' range) is not a trace
  if (!all(is.finite(trace)))
    abort(call, "the trace is not finite at x (entry %d is %s): x is outside the range where the densities' third derivatives can be computed",
          which(!is.finite(trace))[1L], format(trace[!is.finite(trace)][1L]))
  trace
}

#' Time the third-derivative trace shard by shard
#'
#' Runs the trace kernel of every shard of a pack on the calling thread,
#' with every value of \code{LinvPt} replaced by 1 (only its pattern matters
#' for the cost), and reports the mean wall-clock time of one call per shard.
#' A shard whose trace fails stops the call with the kernel's status text.
#'
#' @inheritParams trace_hinv_t
#' @param n_rep number of timed calls per shard (at least 1).
#' @param n_warmup number of untimed calls per shard before timing.
#' @return A numeric vector of seconds, one element per shard in shard
#'   order; \code{numeric(0)} for a pack without shards.
#' @export
profile_shard_trace3_times <- function(pack, x, LinvPt, LinvPtColumns,
                                       n_rep = 1L, n_warmup = 0L) {
  call <- sys.call()
  ptr <- pack_handle(pack, call)
  check_trace_factor_shape(ptr, LinvPt, LinvPtColumns, call)
  # the counts' ranges are checked by the routine, their type here
  single_whole <- function(v) is.numeric(v) && length(v) == 1L && is_whole(v) &&
    abs(v) <= .Machine$integer.max
  if (!single_whole(n_rep)) abort(call, "n_rep must be a positive integer")
  if (!single_whole(n_warmup)) abort(call, "n_warmup must be non-negative")
  .Call(`_tessivorn_profile_shard_trace3_times`, ptr,
        check_numeric(x, "x", call, finite = FALSE), LinvPt, LinvPtColumns,
        as.integer(n_rep), as.integer(n_warmup))
}

# LinvPt has a row for every random effect of the pack: the effects past
# its last row would count as zero rows and the trace would be wrong. (The
# kernels refuse entries in rows past the random effects, and check the
# rest of LinvPt.)
check_trace_factor_shape <- function(ptr, LinvPt, LinvPtColumns, call) {
  if (!methods::is(LinvPt, "Matrix")) return(invisible())
  shard <- shard_sizes(ptr, 1L)
  n_gamma <- tape_sizes(ptr, 1L)$n_global - shard$n_beta - shard$n_theta
  if (nrow(LinvPt) < n_gamma)
    abort(call, "LinvPt has %d rows but the pack has %d random effects", nrow(LinvPt), n_gamma)
  # a column past the last shard would be ignored
  n_shards <- nrow(shard_sizes(ptr))
  if (methods::is(LinvPtColumns, "Matrix") && ncol(LinvPtColumns) > n_shards)
    abort(call, "LinvPtColumns has %d columns but the pack has %d shards",
          ncol(LinvPtColumns), n_shards)
  invisible()
}
