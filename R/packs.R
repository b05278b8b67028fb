# Building, combining and cloning packs. A pack is returned to R as a handle,
# an external pointer of class "ad_pack_ptr" that owns the recorded terms.

#' Build packs for the terms of a model
#'
#' Each builder records one model term, described by a
#' \code{\link{density_data}()} object, and returns a pack handle (class
#' \code{"ad_pack_ptr"}) holding its shards:
#' \itemize{
#'   \item \code{obs_pack()}: an observation density, one shard per group of
#'     observations (or of strata, for models with strata);
#'   \item \code{parameter_pack()}: a parameter density (\code{"exp_prior"},
#'     \code{"gaussian_extra"}, ...), one shard;
#'   \item \code{random_pack()}: the random-effect density of \code{data}'s
#'     precision: independent effects for a vector, a sparse precision matrix
#'     for \code{list(Q, log_det, rank)}, or a precision
#'     \eqn{\sum_k c_k(\theta) Q_k} for \code{list(type, parts, info)}
#'     whose hyper-parameters are the \code{theta_map} columns, in order:
#'     \code{"us"} (\code{info = d} correlated effects per level, effect
#'     (level l, column c) at \code{(c - 1) * n_levels + l}; the d log
#'     standard deviations, then the d(d-1)/2 correlation parameters filling
#'     a unit lower triangular L row by row, correlation
#'     \eqn{D^{-1/2} L L' D^{-1/2}}{D^-1/2 L L' D^-1/2}, D = diag(L L'));
#'     \code{"cs"} (the parts of \code{"us"}, \code{info = d >= 2}: the d log
#'     standard deviations, then h with one correlation
#'     \eqn{\rho = plogis(h) (1 + a) - a}, \eqn{a = 1/(d - 1)}, between every
#'     two effects of a level);
#'     \code{"ar1"} (log sd and t, with correlation
#'     \eqn{\rho = t / \sqrt{1 + t^2}}{rho = t / sqrt(1 + t^2)} per unit of
#'     time); \code{"bym2"} (log sd and logit of the mixing proportion).
#'     The parts are built by the formula front end; one shard.
#' }
#' Combine the packs of all terms with \code{\link{combine_packs}()}.
#'
#' @param data a \code{"density_data"} object.
#' @param config build configuration (\code{\link{pack_config}()}).
#' @param groups observation groups, one shard each: a grouping vector with
#'   one label per unit, a list of 1-based unit index vectors, or a units x
#'   groups pattern matrix. Units are observations, or strata when the model
#'   has strata. Default: one group holding every unit.
#' @return A pack handle.
#' @examples
#' re <- density_data(n_gamma = 3, n_theta = 1, precision = rep(1, 3))
#' pk <- random_pack(re, pack_config(theta = 1))
#' pk
#' @name packs
NULL

# The density named by `data`, which must be one of `allowed`.
term_density <- function(data, allowed, fun, kind, call) {
  density <- data@density
  if (length(density) != 1L || !density %in% allowed)
    abort(call, "%s needs data with %s density (%s), not %s", fun, kind,
          paste(allowed, collapse = ", "), describe_density(density))
  density
}

#' @rdname packs
#' @export
parameter_pack <- function(data, config = list()) {
  call <- sys.call()
  check_density_data(data, call)
  density <- term_density(data, parameter_densities, "parameter_pack", "a parameter", call)
  config <- term_config(config, data, call)
  .Call(`_tessivorn_get_ad_pack_raw_parameters`, data, config, density)
}

#' @rdname packs
#' @export
random_pack <- function(data, config = list()) {
  call <- sys.call()
  check_density_data(data, call)
  if (is.null(data@precision))
    abort(call, "random_pack needs data with a precision (see density_data())")
  data@precision <- check_precision(data@precision, ncol(data@gamma_map), call)
  config <- term_config(config, data, call)
  if (is_structured_precision(data@precision)) {
    needed <- structured_hyper_count(data@precision)
    if (ncol(data@theta_map) != needed || any(diff(data@theta_map@p) != 1L))
      abort(call, "a precision of type \"%s\" needs %d theta_map columns, each mapped to a hyper-parameter (got %d)",
            data@precision$type, needed, ncol(data@theta_map))
    return(.Call(`_tessivorn_create_ad_shard_random_structured`, data, config))
  }
  routine <- if (is.numeric(data@precision)) `_tessivorn_create_ad_shard_random_diagonal`
    else `_tessivorn_create_ad_shard_random_mult`
  .Call(routine, data, config)
}

#' @rdname packs
#' @export
obs_pack <- function(data, config = list(), groups = NULL) {
  call <- sys.call()
  check_density_data(data, call)
  density <- term_density(data, obs_densities, "obs_pack", "an observation", call)
  config <- term_config(config, data, call)
  n_units <- n_obs_units(data)
  if (!is.null(groups)) {
    if (!is.null(config$obs_groups))
      abort(call, "give observation groups either as groups or as config$obs_groups, not both")
    config$obs_groups <- obs_groups_pattern(groups, data, call)
  } else if (!is.null(config$obs_groups)) {
    if (nrow(config$obs_groups) != n_units)
      abort(call, "nrow(config$obs_groups) (%d) must equal the number of units (%d)",
            nrow(config$obs_groups), n_units)
    check_group_cover(config$obs_groups, "units", "config$obs_groups", call)
  } else if (ncol(data@elgm_matrix) > 0L) {
    # without groups the library would take stratum g as group g only
    config$obs_groups <- single_group_pattern(n_units)
  }
  .Call(`_tessivorn_get_ad_pack_raw_obs`, data, config, density)
}

describe_density <- function(density) {
  if (length(density) && !is.na(density[1L])) sprintf("\"%s\"", density[1L])
  else "an empty density"
}

#' Combine and clone packs
#'
#' \code{combine_packs()} moves the shards of several packs, in order, into
#' one new pack. The packs combined are taken over: their handles are
#' cleared and can no longer be used (clone a pack first to keep it). All
#' packs must describe the same parameter vector. \code{clone_pack()} makes
#' an independent copy of a pack, without thread assignment;
#' \code{clone_ad_pack_ptr()} is the same function under the name that
#' messages of the serial evaluations use.
#'
#' @param ... pack handles, or one list of them.
#' @param pack a pack handle.
#' @return A new pack handle.
#' @export
combine_packs <- function(...) {
  call <- sys.call()
  packs <- list(...)
  if (length(packs) == 1L && is.list(packs[[1L]]) && !is(packs[[1L]], "ad_pack"))
    packs <- packs[[1L]]
  if (!length(packs)) abort(call, "combine_packs needs at least one pack")
  ptrs <- lapply(seq_along(packs), function(k)
    pack_handle(packs[[k]], call, sprintf("pack %d", k)))
  layout <- vapply(seq_along(ptrs), function(k) {
    if (pack_n_shards(ptrs[[k]]) < 1L) abort(call, "pack %d has no shards", k)
    for (j in seq_len(k - 1L))
      if (identical(ptrs[[k]], ptrs[[j]]))
        abort(call, "pack %d is the same pack as pack %d; clone_pack() it first", k, j)
    s <- .Call(`_tessivorn_get_sizes`, ptrs[[k]], 0L)
    c(s$n_outer, s$n_beta, s$n_theta)
  }, integer(3))
  differs <- which(colSums(layout != layout[, 1L]) > 0L)
  if (length(differs)) {
    k <- differs[1L]
    abort(call, "pack %d has %d parameters (n_beta %d, n_theta %d) but pack 1 has %d (n_beta %d, n_theta %d)",
          k, layout[1L, k], layout[2L, k], layout[3L, k],
          layout[1L, 1L], layout[2L, 1L], layout[3L, 1L])
  }
  .Call(`_tessivorn_c_ad_pack_ptr`, ptrs)
}

#' @rdname combine_packs
#' @export
clone_pack <- function(pack) {
  .Call(`_tessivorn_clone_ad_pack_ptr_impl`, pack_handle(pack, sys.call()))
}

#' @rdname combine_packs
#' @export
clone_ad_pack_ptr <- clone_pack
