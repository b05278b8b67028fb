# Serial evaluation of a pack at a full parameter vector, and per-unit
# gradients of an observation term.

# Like R's density functions, a value that is NaN or infinite because of its
# input is returned with a warning rather than silently.
warn_non_finite <- function(values, what, call) {
  bad <- !is.finite(values)
  if (any(bad))
    warning(simpleWarning(sprintf(
      "%s has %d non-finite value(s) (%s): x is outside the domain of a density (e.g. a negative scale) or not finite",
      what, sum(bad), paste(unique(format(values[bad])), collapse = ", ")), call))
  values
}

#' Joint log density of a pack, its gradient and Hessian
#'
#' Evaluates the selected shards of a pack one after another at the full
#' parameter vector \code{x = c(beta, gamma, theta)} and sums them. These are
#' serial evaluations for checking and exploration: a pack assigned to more
#' than one thread (\code{\link{assign_threads}()}) is refused.
#'
#' @param pack a pack handle.
#' @param x the parameter vector, of the length the pack's terms describe.
#' @param shards shard numbers (1-based) to evaluate, in order (a shard listed
#'   twice counts twice); \code{NULL} for all shards.
#' @param inner derivatives with respect to the random effects \code{gamma}
#'   only (other entries are 0).
#' @param negate return the negative (of the density and its derivatives).
#' @param verbose print progress lines.
#' @return \code{joint_log_dens()}: a number. \code{joint_log_dens_grad()}: a
#'   vector of the length of \code{x}. \code{joint_log_dens_hessian()}: a
#'   symmetric sparse matrix (\code{"dsCMatrix"}) of dimension
#'   \code{length(x)}, stored by its upper triangle. Values that are NaN or
#'   infinite (a parameter outside a density's domain, such as a negative
#'   scale, or an infinite entry of \code{x}) are returned with a warning.
#' @examples
#' re <- density_data(n_gamma = 3, n_theta = 1, precision = rep(1, 3))
#' pk <- random_pack(re)
#' x <- c(0.5, -1, 0, 1)
#' joint_log_dens(pk, x)
#' joint_log_dens_grad(pk, x)
#' joint_log_dens_hessian(pk, x)
#' @name joint_log_dens
NULL

#' @rdname joint_log_dens
#' @export
joint_log_dens <- function(pack, x, shards = NULL, negate = FALSE) {
  call <- sys.call()
  ptr <- pack_handle(pack, call)
  x <- check_x(x, ptr, call)
  warn_non_finite(.Call(`_tessivorn_joint_log_dens`, ptr, x, shard_indices(shards, ptr, call),
                        check_flag(negate, "negate", call)),
                  "the joint log density", call)
}

#' @rdname joint_log_dens
#' @export
joint_log_dens_grad <- function(pack, x, shards = NULL, inner = FALSE, negate = FALSE) {
  call <- sys.call()
  ptr <- pack_handle(pack, call)
  x <- check_x(x, ptr, call)
  warn_non_finite(.Call(`_tessivorn_grad`, ptr, x, shard_indices(shards, ptr, call),
                        check_flag(inner, "inner", call), check_flag(negate, "negate", call)),
                  "the gradient", call)
}

#' @rdname joint_log_dens
#' @export
joint_log_dens_hessian <- function(pack, x, shards = NULL, inner = FALSE,
                                   negate = FALSE, verbose = FALSE) {
  call <- sys.call()
  ptr <- pack_handle(pack, call)
  x <- check_x(x, ptr, call)
  hessian <- .Call(`_tessivorn_hessian`, ptr, x, shard_indices(shards, ptr, call),
                   check_flag(inner, "inner", call), check_flag(verbose, "verbose", call),
                   check_flag(negate, "negate", call))
  warn_non_finite(hessian@x, "the Hessian", call)
  hessian
}

#' Gradients of single observation units
#'
#' The gradient of the log density of each selected unit of an observation
#' term (an observation, or a stratum when the model has strata) at the
#' parameter vector \code{x}, one column per unit. Units are recorded in
#' batches of \code{batch_size}, which bounds the memory used.
#'
#' @param data a \code{"density_data"} object with an observation density.
#' @param x the parameter vector \code{c(beta, gamma, theta)}.
#' @param config build configuration (\code{\link{pack_config}()}); groups are
#'   set per batch.
#' @param units unit numbers (1-based), in the order of the result's columns;
#'   \code{NULL} for all units.
#' @param batch_size number of units recorded at a time.
#' @param inner gradients with respect to \code{gamma} only (rows are the
#'   random effects).
#' @param negate negate the gradients.
#' @return A \code{"dgCMatrix"} with one row per parameter (per random effect
#'   when \code{inner}) and one column per selected unit; zero entries are not
#'   stored, NaN and infinite ones are (with a warning).
#' @export
obs_unit_gradients <- function(data, x, config = list(), units = NULL,
                               batch_size = 256L, inner = FALSE, negate = FALSE) {
  call <- sys.call()
  check_density_data(data, call)
  if (length(data@density) != 1L || !data@density %in% obs_densities)
    abort(call, "obs_unit_gradients needs data with an observation density (%s), not %s",
          paste(obs_densities, collapse = ", "), describe_density(data@density))
  n_params <- sum(data_sizes(data))
  x <- check_numeric(x, "x", call, finite = FALSE)
  if (length(x) != n_params)
    abort(call, "x has length %d but the model has %d parameters", length(x), n_params)
  config <- term_config(config, data, call)
  if (!is.null(config$obs_groups))
    abort(call, "config$obs_groups is set for each batch of units; leave it out")
  n_units <- n_obs_units(data)
  if (n_units < 1L) abort(call, "grad_obs_units: no observation units found")
  units <- if (is.null(units)) integer() else {
    if (!length(units)) abort(call, "units selects no unit; use NULL for all units")
    check_indices(units, "units", n_units, call)
  }
  gradients <- .Call(`_tessivorn_grad_obs_units_cpp`, data, x, config, units,
                     check_count(batch_size, "batch_size", call),
                     check_flag(inner, "inner", call), check_flag(negate, "negate", call))
  warn_non_finite(gradients@x, "the unit gradients", call)
  gradients
}
