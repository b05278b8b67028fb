# Build configuration lists: the values at which terms are recorded and the
# switches that shape tapes. Checked here so the library gets well-typed,
# correctly sized values.

config_keys <- c("beta", "gamma", "theta", "verbose", "compact_tape",
                 "hessian_sparsity", "obs_hessian", "transform_theta",
                 "obs_groups", "offset", "num_threads", "predictor_derivatives",
                 "structured_derivatives")

#' Build configuration of a pack
#'
#' Collects the values at which the model terms are recorded and the switches
#' that shape the recorded functions, checked, in the list form taken by
#' \code{\link{obs_pack}()}, \code{\link{parameter_pack}()},
#' \code{\link{random_pack}()} and \code{\link{obs_unit_gradients}()}.
#'
#' @param beta,gamma,theta values of the three parameter blocks at which the
#'   terms are recorded. The builders take zeros for \code{beta} and
#'   \code{gamma} and ones for \code{theta} (zeros for hyper-parameters on the
#'   log scale) when they are left out.
#' @param ... further settings: \code{verbose} (progress lines),
#'   \code{compact_tape} (record only the parameters a term uses, default
#'   \code{TRUE}), \code{hessian_sparsity} (default \code{TRUE}),
#'   \code{obs_hessian} (\code{"analytic"} or \code{"discover"}),
#'   \code{transform_theta} (logical, one flag for all hyper-parameters or one
#'   per hyper-parameter: the value is the log standard deviation),
#'   \code{offset} (added to the Poisson linear predictor, length 1 or
#'   \code{length(y)}), \code{num_threads}, \code{obs_groups} (units x groups
#'   pattern matrix; see \code{groups} of \code{\link{obs_pack}()}),
#'   \code{predictor_derivatives} (default \code{TRUE}: observation groups
#'   compute their random-effect Hessian and third-derivative trace through
#'   their linear predictors, a few sweeps of a small function per evaluation
#'   (one per linear predictor of a unit: zero-inflation, dispersion,
#'   categories), instead of coloured sweeps of the group's function, whose
#'   number grows with crossed random effects),
#'   \code{structured_derivatives} (default \code{TRUE}: random-effect terms
#'   with a structured precision, a sum of fixed sparse matrices with
#'   coefficients in the hyper-parameters, compute their random-effect Hessian
#'   and third-derivative trace from those matrices, one pass over their
#'   entries, instead of sweeps of the term's function per colour of its
#'   pattern).
#' @return A named list.
#' @examples
#' pack_config(beta = 0, theta = 1, transform_theta = FALSE)
#' @export
pack_config <- function(beta = NULL, gamma = NULL, theta = NULL, ...) {
  config <- c(list(beta = beta, gamma = gamma, theta = theta), list(...))
  check_config(config[!vapply(config, is.null, logical(1))], sys.call())
}

# Type checks of every key; returns a new list without NULL elements (the
# library may assign into the list it is given, so it never gets the user's).
check_config <- function(config, call) {
  if (is.null(config)) return(list())
  if (!is.list(config) || is.data.frame(config) || isS4(config))
    abort(call, "config must be a list (see pack_config()), not %s",
          describe_value(config))
  config <- config[!vapply(config, is.null, logical(1))]
  if (!length(config)) return(list())
  nms <- names(config)
  if (is.null(nms) || any(nms == ""))
    abort(call, "config elements must be named")
  if (anyDuplicated(nms))
    abort(call, "config has duplicated element \"%s\"", nms[anyDuplicated(nms)])
  unknown <- setdiff(nms, config_keys)
  if (length(unknown))
    abort(call, "config has unknown element(s) %s; known: %s",
          paste0('"', unknown, '"', collapse = ", "), paste(config_keys, collapse = ", "))
  for (key in intersect(c("beta", "gamma", "theta", "offset"), nms))
    config[[key]] <- check_numeric(config[[key]], sprintf("config$%s", key), call)
  for (key in intersect(c("verbose", "compact_tape", "hessian_sparsity",
                          "predictor_derivatives", "structured_derivatives"), nms))
    config[[key]] <- check_flag(config[[key]], sprintf("config$%s", key), call)
  if (!is.null(config$obs_hessian)) {
    oh <- config$obs_hessian
    if (!is.character(oh) || length(oh) != 1L || is.na(oh) ||
        !oh %in% c("analytic", "discover"))
      abort(call, "config$obs_hessian must be \"analytic\" or \"discover\" (got \"%s\")",
            paste(format(oh), collapse = " "))
  }
  if (!is.null(config$transform_theta)) {
    tt <- config$transform_theta
    if (!(is.logical(tt) || is.numeric(tt)) || !length(tt) || anyNA(tt))
      abort(call, "config$transform_theta must be TRUE/FALSE flags without NA")
    config$transform_theta <- as.logical(tt)
  }
  if (!is.null(config$num_threads))
    config$num_threads <- check_count(config$num_threads, "config$num_threads", call)
  if (!is.null(config$obs_groups))
    config$obs_groups <- as_ngC(config$obs_groups, "config$obs_groups", call)
  config
}

data_sizes <- function(data) {
  c(n_beta = nrow(data@beta_map), n_gamma = nrow(data@gamma_map),
    n_theta = nrow(data@theta_map))
}

# Checked configuration completed for one term: recording point filled in
# and checked against the term's parameter blocks.
term_config <- function(config, data, call) {
  config <- check_config(config, call)
  n <- data_sizes(data)
  tt <- config$transform_theta
  if (!is.null(tt) && !length(tt) %in% c(1L, n[["n_theta"]]))
    abort(call, "config$transform_theta must have length 1 or n_theta (%d), not %d",
          n[["n_theta"]], length(tt))
  if (is.null(config$beta)) config$beta <- numeric(n[["n_beta"]])
  if (is.null(config$gamma)) config$gamma <- numeric(n[["n_gamma"]])
  if (is.null(config$theta)) {
    on_log <- if (is.null(tt)) logical(n[["n_theta"]]) else rep_len(tt, n[["n_theta"]])
    config$theta <- as.double(!on_log)
  }
  for (block in c("beta", "gamma", "theta")) {
    len <- length(config[[block]])
    want <- n[[paste0("n_", block)]]
    if (len != want)
      abort(call, "length(config$%s) (%d) must match nrow(%s_map) (%d)",
            block, len, block, want)
  }
  n_obs <- length(data@y)
  if (!is.null(config$offset) && !length(config$offset) %in% c(1L, n_obs))
    abort(call, "config$offset must have length 1 or length(y) (%d), got %d",
          n_obs, length(config$offset))
  config
}

check_density_data <- function(data, call) {
  if (!is(data, "density_data"))
    abort(call, "data must be a density_data object (see density_data()), not %s",
          describe_value(data))
  check_density_data_shape(data, call)
  data
}

# An object whose parts were edited after density_data() made it: every
# per-observation part must still have one entry per observation, or the
# library would read past the shorter one.
check_density_data_shape <- function(data, call) {
  n_obs <- length(data@y)
  per_obs <- c(weights = length(data@weights), "rows of X" = ncol(data@XTp),
               "rows of A" = ncol(data@ATp), "rows of strata" = nrow(data@elgm_matrix))
  bad <- which(per_obs != n_obs)
  if (length(bad))
    abort(call, "data was edited inconsistently: it has %d responses y but %d %s; make it again with density_data()",
          n_obs, per_obs[[bad[1L]]], names(per_obs)[bad[1L]])
  if (nrow(data@XTp) > 0L && nrow(data@XTp) != ncol(data@beta_map) ||
      nrow(data@ATp) > 0L && nrow(data@ATp) != ncol(data@gamma_map))
    abort(call, "data was edited inconsistently: the designs and maps of the parameters do not match; make it again with density_data()")
  check_density_needs(data@density, data@y, data@weights, data@theta_map, data@elgm_matrix,
                      call)
}
