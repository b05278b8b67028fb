# Packs of a fitted model, rebuilt from the stored model data whenever the
# handle is missing or cleared (e.g. a fit saved with saveRDS() and read in
# a new session).

build_model_pack <- function(md, threads = md$threads) {
  config <- pack_config(transform_theta = TRUE)
  assemble_model_pack(response_packs(md, config), structure_packs(md, config), threads)
}

# The packs that read the response: the observation density and, for
# families with a density in the scale parameter alone, its extra term.
response_packs <- function(md, config) {
  scale_map <- if (md$n_scale > 0L) 1L else NULL
  obs <- density_data(md$y, X = md$X, A = md$A, weights = md$trials,
                      n_theta = md$n_theta, theta_map = scale_map, strata = md$strata,
                      density = md$density)
  packs <- list(obs_pack(obs, config, groups = md$shards))
  if (!is.null(md$extra)) {
    extra <- do.call(density_data, c(list(md$y, weights = md$trials, theta_map = 1L,
                                          strata = md$strata, density = md$extra),
                                     model_sizes(md)))
    packs <- c(packs, parameter_pack(extra, config))
  }
  packs
}

# The packs that do not depend on the response: random effects and priors.
structure_packs <- function(md, config) {
  sizes <- model_sizes(md)
  packs <- list()
  for (r in md$random) {
    re <- do.call(density_data, c(list(gamma_map = r$cols, theta_map = r$theta,
                                       precision = r$precision), sizes))
    packs <- c(packs, random_pack(re, config))
  }
  for (p in md$priors) {
    form <- prior_density(p)
    prior <- do.call(density_data, c(list(y = form$y, theta_map = p$theta,
                                          density = form$density), sizes))
    packs <- c(packs, parameter_pack(prior, config))
  }
  packs
}

model_sizes <- function(md) list(n_beta = md$n_beta, n_gamma = md$n_gamma, n_theta = md$n_theta)

# combine_packs() takes over the packs it joins; the structure packs are
# cloned so that a caller may keep them for further models.
assemble_model_pack <- function(response, structure, threads, keep_structure = FALSE) {
  if (keep_structure) structure <- lapply(structure, clone_pack)
  model_pack_threads(ad_pack(combine_packs(c(response, structure)), num_threads = threads),
                     threads)
}

#' The pack of a fitted model
#'
#' Returns the \code{"ad_pack"} object of a \code{\link{tessivorn}()} fit,
#' for use with \code{\link{inner_opt}()} and the other low-level functions.
#' The pack is rebuilt from the data stored in the fit when its handle is
#' missing or no longer valid (for example after \code{saveRDS()} and
#' \code{readRDS()}), and then kept in the fit.
#'
#' The parameters of the pack are \code{c(b, gamma, theta_internal)}: the
#' coefficients of the internally centred and scaled fixed design (followed
#' by those of the zero-inflation design for a zero-inflated fit, and with
#' the offset as a last column whose coefficient is 1), the random-effect
#' coefficients, and the log-scale hyper-parameters of the low-level API
#' (\code{fit$par} holds them at the estimate).
#' @param fit a \code{"tessivorn"} object.
#' @return An \code{"ad_pack"} object.
#' @export
model_pack <- function(fit) {
  if (!inherits(fit, "tessivorn"))
    stop("fit must be a tessivorn object", call. = FALSE)
  cache <- fit$pack_cache
  pack <- if (is.environment(cache)) cache$pack else NULL
  if (is.null(pack) || is_cleared_handle(pack@ptr)) {
    pack <- build_model_pack(fit$model_data)
    if (is.environment(cache)) cache$pack <- pack
  }
  pack
}
