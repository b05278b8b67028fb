# Read-only views of a pack: shard count, sizes, tape sizes and patterns.

#' Inspect a pack
#'
#' \code{n_shards()} counts the shards of a pack; \code{shard_sizes()} and
#' \code{tape_sizes()} report, one row per selected shard, the sizes each
#' shard declares and the raw sizes of its recorded function;
#' \code{shard_pattern()} gives the gradient and Hessian patterns of one
#' shard as 1-based positions in the parameter vector \code{c(beta, gamma,
#' theta)} (entry \code{k} of the Hessian pattern is the pair
#' \code{(row_hess[k], col_hess[k])}; the \code{_inner} variants cover the
#' random effects only).
#'
#' @param pack a pack handle.
#' @param shard shard numbers (1-based); \code{NULL} for all shards.
#'   \code{shard_pattern()} takes a single shard.
#' @return \code{n_shards()}: an integer. \code{shard_sizes()},
#'   \code{tape_sizes()}: a data frame with a column \code{shard} and one
#'   column per size; \code{tape_sizes()} also says in \code{derivatives} how
#'   a shard computes its random-effect Hessian and third-derivative trace:
#'   \code{"linear predictor"} (observation groups, through their linear
#'   predictors), \code{"structured precision"} (random-effect terms with a
#'   structured precision, from its parts), \code{"Gaussian prior"}
#'   (random-effect densities, from
#'   gradients), \code{"colouring"} (coloured sweeps of the recorded function)
#'   or \code{"client"} (a shard of another package), and in \code{predictors}
#'   how many linear-predictor variables the first go through (a unit's
#'   zero-inflation or dispersion row without random effects may be read
#'   through its design instead; 0 for the other shards).
#'   \code{shard_pattern()}: a list of six integer vectors
#'   \code{grad}, \code{grad_inner}, \code{row_hess}, \code{col_hess},
#'   \code{row_hess_inner}, \code{col_hess_inner}.
#' @name shard_info
NULL

#' @rdname shard_info
#' @export
n_shards <- function(pack) pack_n_shards(pack_handle(pack, sys.call()))

sizes_table <- function(pack, shard, routine, call) {
  ptr <- pack_handle(pack, call)
  idx <- shard_indices(shard, ptr, call, "shard")
  if (is.null(idx)) idx <- seq_len(pack_n_shards(ptr)) - 1L
  rows <- lapply(idx, function(s) as.data.frame(.Call(routine, ptr, s)))
  table <- if (length(rows)) do.call(rbind, rows) else data.frame()
  cbind(shard = idx + 1L, table)
}

#' @rdname shard_info
#' @export
shard_sizes <- function(pack, shard = NULL) {
  sizes_table(pack, shard, `_tessivorn_get_sizes`, sys.call())
}

#' @rdname shard_info
#' @export
tape_sizes <- function(pack, shard = NULL) {
  call <- sys.call()
  table <- sizes_table(pack, shard, `_tessivorn_get_tape_sizes`, call)
  ptr <- pack_handle(pack, call)
  table$derivatives <- vapply(table$shard - 1L, function(s)
    .Call(`_tessivorn_shard_derivative_path`, ptr, s), character(1))
  table
}

#' @rdname shard_info
#' @export
shard_pattern <- function(pack, shard) {
  call <- sys.call()
  ptr <- pack_handle(pack, call)
  if (missing(shard) || length(shard) != 1L)
    abort(call, "shard must be a single shard number")
  s <- shard_indices(shard, ptr, call, "shard")
  lapply(.Call(`_tessivorn_get_sparse_pattern`, ptr, s), function(v) v + 1L)
}

#' @rdname shard_info
#' @param x a pack handle.
#' @param ... ignored.
#' @method print ad_pack_ptr
#' @export
print.ad_pack_ptr <- function(x, ...) {
  if (typeof(x) != "externalptr") {
    cat("<ad_pack_ptr: not an external pointer>\n")
  } else if (is_cleared_handle(x)) {
    cat("<ad_pack_ptr: cleared>\n")
  } else {
    n <- pack_n_shards(x)
    s <- if (n > 0L) tryCatch(.Call(`_tessivorn_get_sizes`, x, 0L),
                              error = function(e) NULL)
    threads <- .Call(`_tessivorn_get_configured_num_threads`, x)
    cat(sprintf("<ad_pack_ptr: %d shard%s", n, if (n == 1L) "" else "s"))
    if (!is.null(s))
      cat(sprintf(", %d parameters (n_beta %d, n_gamma %d, n_theta %d)", s$n_outer,
                  s$n_beta, s$n_outer - s$n_beta - s$n_theta, s$n_theta))
    if (!is.na(threads)) cat(sprintf(", %d thread%s", threads, if (threads == 1L) "" else "s"))
    cat(">\n")
  }
  invisible(x)
}
