# The R-side constructor of "density_data" objects: takes what a user has
# (responses, designs, groupings, precisions), converts it to the stored
# form (transposed designs, maps, strata matrix) and checks that every index
# the library will follow stays inside its matrix or vector.

# Densities whose units are a response row with an optional zero-inflation
# row and, where they have a dispersion, a dispersion row, tied by strata.
dispersion_densities <- c("gamma_obs", "lognormal_obs", "beta_obs", "betabinomial_obs",
                          "tweedie_obs", "genpois_obs", "nbinom1_obs", "nbinom2_obs",
                          "truncated_nbinom2_obs", "student_t_obs")
unit_densities <- c("binomial_probit_obs", "binomial_cloglog_obs",
                    "truncated_poisson_obs", dispersion_densities)
obs_densities <- c("poisson_obs", "gaussian_obs", "binomial_obs", "nbinom_obs",
                   "dirichlet_multinomial", "zi_poisson_obs", "zi_nbinom_obs",
                   unit_densities)
parameter_densities <- c("gaussian_extra", "nbinom_extra",
                         "dirichlet_multinomial_extra", "exp_prior", "exp_power_prior")
# densities that read the hyper-parameter of the first theta_map column (the
# scale, the Tweedie power or the Student-t degrees of freedom)
scale_densities <- c("gaussian_obs", "nbinom_obs", "dirichlet_multinomial",
                     "zi_nbinom_obs", "tweedie_obs", "student_t_obs", parameter_densities)
count_densities <- c("poisson_obs", "binomial_obs", "nbinom_obs",
                     "dirichlet_multinomial", "nbinom_extra",
                     "dirichlet_multinomial_extra", "zi_poisson_obs", "zi_nbinom_obs",
                     "binomial_probit_obs", "binomial_cloglog_obs", "truncated_poisson_obs",
                     "betabinomial_obs", "genpois_obs", "nbinom1_obs", "nbinom2_obs",
                     "truncated_nbinom2_obs")
# zero-inflated counts: each stratum is a pair of rows (count, zero-inflation)
paired_densities <- c("zi_poisson_obs", "zi_nbinom_obs")
strata_densities <- c("dirichlet_multinomial", "dirichlet_multinomial_extra",
                      paired_densities, dispersion_densities)

#' Model data of one term
#'
#' Builds the \code{"density_data"} object of one model term: an observation
#' density (\code{"poisson_obs"}, \code{"gaussian_obs"}, \code{"binomial_obs"},
#' \code{"nbinom_obs"}, \code{"dirichlet_multinomial"}, \code{"zi_poisson_obs"},
#' \code{"zi_nbinom_obs"}), a parameter density
#' (\code{"gaussian_extra"}, \code{"nbinom_extra"},
#' \code{"dirichlet_multinomial_extra"}, \code{"exp_prior"},
#' \code{"exp_power_prior"}) or, with an empty
#' density name and a \code{precision}, a random-effect term.
#'
#' All terms of one model must describe the same global parameter vector
#' \code{c(beta, gamma, theta)}: give \code{n_beta}, \code{n_gamma} and
#' \code{n_theta} where the designs and maps do not imply them.
#'
#' The scale hyper-parameter of a density is the one its first
#' \code{theta_map} column refers to; it is the standard deviation, or its
#' logarithm when \code{transform_theta} is set in the build configuration
#' (\code{\link{pack_config}()}).
#'
#' @param y responses (numeric, integer or logical). For \code{"exp_prior"}
#'   the rate of the exponential prior on the standard deviation; for
#'   \code{"exp_power_prior"} \code{c(rate, a, b)} of an exponential prior
#'   on \eqn{\exp(a L + b)}{exp(a L + b)} for the log-scale hyper-parameter
#'   \eqn{L}; empty for random-effect terms.
#' @param X,A fixed-effect and random-effect designs, \code{length(y)} rows
#'   (base matrices or any \code{Matrix}; a vector is one column).
#' @param weights per-observation weights (numbers of trials for
#'   \code{"binomial_obs"}; prior weights multiplying each observation's log
#'   density for \code{"poisson_obs"}, \code{"nbinom_obs"} and
#'   \code{"nbinom_extra"}, which take the same weights); default 1.
#' @param beta_map,gamma_map,theta_map maps to the rows of \code{beta},
#'   \code{gamma} and \code{theta}: \code{NULL} for the identity map, a vector
#'   of 1-based target indices (one per design column or hyper-parameter
#'   slot), or a matrix with exactly one nonzero per column.
#' @param strata a grouping of the observations (factor or vector, one entry
#'   per observation; unused factor levels are dropped) or an observations x
#'   strata matrix; required by the Dirichlet-multinomial densities and the
#'   zero-inflated ones. For \code{"zi_poisson_obs"} and \code{"zi_nbinom_obs"}
#'   each stratum is one count of exactly two rows: the design of the first
#'   (lower-numbered) row gives the log mean \eqn{\eta} and its \code{y} the
#'   count, the design of the second gives \eqn{\zeta = logit(p)} with
#'   \eqn{p} the probability of a structural zero (its \code{y} is not
#'   read); then
#'   \eqn{P(0) = p + (1 - p) f(0)} and \eqn{P(y) = (1 - p) f(y)} for the
#'   Poisson or negative-binomial (size \eqn{\phi}, as \code{"nbinom_obs"})
#'   probability \eqn{f}. These densities are complete: no parameter density
#'   goes with them.
#'
#'   The densities \code{"gamma_obs"}, \code{"lognormal_obs"},
#'   \code{"beta_obs"}, \code{"betabinomial_obs"}, \code{"tweedie_obs"},
#'   \code{"genpois_obs"}, \code{"nbinom1_obs"}, \code{"nbinom2_obs"},
#'   \code{"truncated_nbinom2_obs"} and \code{"student_t_obs"} take each
#'   unit as a stratum of rows in ascending order: the response row (its
#'   \code{y} and weight, its design giving the linear predictor), an
#'   optional zero-inflation row (logit of the zero probability: a mixture
#'   for densities with mass at zero, a hurdle for the others) and the
#'   dispersion row, whose design gives the log of the dispersion.
#'   \code{"binomial_probit_obs"}, \code{"binomial_cloglog_obs"} and
#'   \code{"truncated_poisson_obs"} have no dispersion row and need strata
#'   only with zero-inflation. With the linear predictor \eqn{\eta} and
#'   the dispersion row's \eqn{s}: Gamma with mean \eqn{e^\eta} and shape
#'   \eqn{e^{-2s}}; log-normal with mean \eqn{e^\eta} and standard
#'   deviation \eqn{e^s} on the response scale; beta and beta-binomial with
#'   mean \eqn{logit^{-1}(\eta)} and precision \eqn{e^s} (weights are the
#'   beta-binomial's trials); Tweedie with mean \eqn{e^\eta}, dispersion
#'   \eqn{e^s} and power \eqn{1 + logit^{-1}(\psi)}, \eqn{\psi} the
#'   hyper-parameter; generalised Poisson with mean \eqn{e^\eta} and
#'   variance \eqn{e^{\eta + s}}; negative binomial with variance
#'   \eqn{\mu(1 + e^s)} (\code{"nbinom1_obs"}) or \eqn{\mu + \mu^2 e^{-s}};
#'   Student t with location \eqn{\eta}, scale \eqn{e^s} and \eqn{e^\psi}
#'   degrees of freedom. Their weights, like the Poisson's, multiply each
#'   unit's log density.
#' @param precision \code{NULL}; a vector of positive relative precisions of
#'   independent random effects (one per \code{gamma_map} column); or
#'   \code{list(Q = , log_det = , rank = )} with a symmetric precision matrix
#'   \code{Q}, its log pseudo-determinant and rank (default 0 and
#'   \code{ncol(Q)}); a bare matrix stands for \code{list(Q = )}; or
#'   \code{list(type = , parts = , info = )}, a precision
#'   \eqn{\sum_k c_k(\theta) Q_k} with fixed symmetric parts \eqn{Q_k} and
#'   coefficients set by the hyper-parameters of the \code{theta_map}
#'   columns (see \code{\link{random_pack}()}).
#' @param density the density name, or empty for a random-effect term.
#' @param n_beta,n_gamma,n_theta lengths of the three parameter blocks.
#'   Default: the number of rows of the given map; otherwise \code{ncol(X)},
#'   \code{ncol(A)} (or the size of \code{precision}) and 0.
#' @return An object of class \code{"density_data"}.
#' @examples
#' # Poisson counts with an intercept and 3 random intercepts
#' g <- factor(c(1, 1, 2, 2, 3, 3))
#' obs <- density_data(y = c(2, 3, 0, 1, 4, 6), X = rep(1, 6),
#'                     A = Matrix::sparse.model.matrix(~ 0 + g),
#'                     n_theta = 1, density = "poisson_obs")
#' re <- density_data(n_beta = 1, n_gamma = 3, n_theta = 1,
#'                    precision = rep(1, 3))
#' prior <- density_data(y = 1, n_beta = 1, n_gamma = 3, n_theta = 1,
#'                       density = "exp_prior")
#' @export
density_data <- function(y = numeric(), X = NULL, A = NULL, weights = NULL,
                         beta_map = NULL, gamma_map = NULL, theta_map = NULL,
                         strata = NULL, precision = NULL, density = character(),
                         n_beta = NULL, n_gamma = NULL, n_theta = NULL) {
  call <- sys.call()
  density <- check_density_name(density, call)
  y <- check_response(y, call)
  n_obs <- length(y)
  weights <- if (is.null(weights)) rep(1, n_obs) else
    check_numeric(weights, "weights", call, len = n_obs)
  if (any(weights < 0)) abort(call, "weights must not be negative")

  XTp <- transposed_design(X, n_obs, "X", call)
  ATp <- transposed_design(A, n_obs, "A", call)
  sizes <- list(n_beta = n_beta, n_gamma = n_gamma, n_theta = n_theta)
  for (nm in names(sizes))
    if (!is.null(sizes[[nm]])) sizes[[nm]] <- check_count(sizes[[nm]], nm, call, 0L)

  beta_map <- build_map(beta_map, sizes$n_beta, nrow(XTp), "beta_map", "n_beta", call)
  gamma_cols <- if (!is.null(A)) nrow(ATp) else if (!is.null(precision))
    sizes$n_gamma %||% precision_size(precision) else 0L
  # Without A or gamma_map the precision's effects take an identity map of
  # gamma_cols columns: check that the precision has that size before the
  # map is allocated (n_gamma may be anything up to .Machine$integer.max).
  if (is.null(A) && is.null(gamma_map) && !is.null(precision))
    precision <- check_precision(precision, gamma_cols, call)
  gamma_map <- build_map(gamma_map, sizes$n_gamma, gamma_cols, "gamma_map",
                         "n_gamma", call)
  theta_map <- build_map(theta_map, sizes$n_theta, sizes$n_theta %||% 0L,
                         "theta_map", "n_theta", call)
  if (!is.null(X) && ncol(beta_map) != nrow(XTp))
    abort(call, "beta_map ncol (%d) must match ncol(X) (%d)", ncol(beta_map), nrow(XTp))
  if (!is.null(A) && ncol(gamma_map) != nrow(ATp))
    abort(call, "gamma_map ncol (%d) must match ncol(A) (%d)", ncol(gamma_map), nrow(ATp))

  elgm_matrix <- strata_matrix(strata, n_obs, call)
  precision <- check_precision(precision, ncol(gamma_map), call)
  check_density_needs(density, y, weights, theta_map, elgm_matrix, call)

  new("density_data", beta_map = beta_map, gamma_map = gamma_map,
      theta_map = theta_map, ATp = ATp, XTp = XTp, elgm_matrix = elgm_matrix,
      y = y, weights = weights, precision = precision, density = density)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

check_density_name <- function(density, call) {
  if (is.null(density) || identical(density, character()) || identical(density, ""))
    return(character())
  known <- c(obs_densities, parameter_densities)
  if (!is.character(density) || length(density) != 1L || is.na(density) ||
      !density %in% known)
    abort(call, "density must be one of %s, or empty for a random-effect term; got %s",
          paste0('"', known, '"', collapse = ", "),
          if (is.character(density) && length(density) == 1L)
            paste0('"', density, '"') else describe_value(density))
  density
}

check_response <- function(y, call) {
  if (is.logical(y) && is.null(dim(y))) y <- as.integer(y)
  if (!is.numeric(y) || !is.null(dim(y)))
    abort(call, "y must be a numeric vector, not %s", describe_value(y))
  if (anyNA(y) || !all(is.finite(y)))
    abort(call, "y must not contain NA, NaN or infinite values")
  if (is.integer(y)) as.vector(y) else as.double(y)
}

empty_dgC <- function(nrow, ncol) {
  new("dgCMatrix", i = integer(), p = integer(ncol + 1L), x = numeric(),
      Dim = c(as.integer(nrow), as.integer(ncol)))
}

# Design with one row per observation, stored transposed (one column per
# observation); no design is a matrix without rows.
transposed_design <- function(M, n_obs, arg, call) {
  if (is.null(M)) return(empty_dgC(0L, n_obs))
  if (is.numeric(M) && is.null(dim(M))) M <- matrix(M, ncol = 1L)
  m <- as_dgC(M, arg, call)
  if (nrow(m) != n_obs)
    abort(call, "nrow(%s) (%d) must equal length(y) (%d)", arg, nrow(m), n_obs)
  t(m)
}

# Observations x strata; no strata is a matrix without columns.
strata_matrix <- function(strata, n_obs, call) {
  if (is.null(strata)) return(empty_dgC(n_obs, 0L))
  if (is.matrix(strata) || is(strata, "Matrix")) {
    m <- drop0(as_dgC(strata, "strata", call))
    if (nrow(m) != n_obs)
      abort(call, "nrow(strata) (%d) must equal length(y) (%d)", nrow(m), n_obs)
    empty <- which(diff(m@p) == 0L)
    if (length(empty))
      abort(call, "strata column %d has no observations", empty[1L])
    m@x <- rep(1, length(m@x))
    return(m)
  }
  if (!is.atomic(strata) || !is.null(dim(strata)))
    abort(call, "strata must be a grouping vector or an observations x strata matrix, not %s",
          describe_value(strata))
  if (length(strata) != n_obs)
    abort(call, "length(strata) (%d) must equal length(y) (%d)", length(strata), n_obs)
  if (anyNA(strata))
    abort(call, "strata contains NA at position %d", which(is.na(strata))[1L])
  f <- factor(strata)
  sparseMatrix(i = seq_len(n_obs), j = as.integer(f), x = 1,
               dims = c(n_obs, nlevels(f)), dimnames = list(NULL, levels(f)))
}

# Number of random effects a precision describes (0 when it cannot tell;
# check_precision then reports what is wrong).
precision_size <- function(precision) {
  if (is.list(precision) && !is.data.frame(precision))
    precision <- if (is.null(precision$type)) precision$Q else precision$parts[[1L]]
  if (!is.null(dim(precision))) return(nrow(precision))
  if (is.numeric(precision)) length(precision) else 0L
}

check_precision <- function(precision, n_cols, call) {
  if (is.null(precision)) return(NULL)
  if (is.matrix(precision) || is(precision, "Matrix")) precision <- list(Q = precision)
  if (is.numeric(precision) && is.null(dim(precision))) {
    d <- check_numeric(precision, "precision", call)
    if (length(d) != n_cols)
      abort(call, "length(precision) (%d) must match ncol(gamma_map) (%d)",
            length(d), n_cols)
    if (any(d <= 0)) abort(call, "precision must be positive")
    return(d)
  }
  if (!is.list(precision) || is.data.frame(precision))
    abort(call, "precision must be NULL, a numeric vector, list(Q, log_det, rank) or list(type, parts, info), not %s",
          describe_value(precision))
  if (!is.null(precision$type)) return(check_structured_precision(precision, n_cols, call))
  nms <- names(precision)
  if (is.null(nms) || any(!nms %in% c("Q", "log_det", "rank")) || anyDuplicated(nms))
    abort(call, "precision must be list(Q = , log_det = , rank = ) with named elements")
  if (is.null(precision$Q))
    abort(call, "random_mult precision list must contain Q")
  Q <- to_dsC_upper(precision$Q, "precision$Q", call)
  if (nrow(Q) != n_cols)
    abort(call, "precision$Q is %d x %d but gamma_map has %d columns",
          nrow(Q), ncol(Q), n_cols)
  out <- list(Q = Q)
  if (!is.null(precision$log_det))
    out$log_det <- check_numeric(precision$log_det, "precision$log_det", call, len = 1L)
  if (!is.null(precision$rank)) {
    rank <- check_count(precision$rank, "precision$rank", call, min = 0L)
    if (rank > n_cols)
      abort(call, "precision$rank (%d) must not exceed ncol(Q) (%d)", rank, n_cols)
    out$rank <- as.double(rank)
  }
  check_precision_rank(Q, out$rank, call)
  out
}

# What each density reads beyond the generic slots.
check_density_needs <- function(density, y, weights, theta_map, elgm_matrix, call) {
  if (!length(density)) return(invisible())
  if (density %in% scale_densities && ncol(theta_map) < 1L)
    abort(call, "density \"%s\" needs a scale hyper-parameter: give n_theta or theta_map",
          density)
  if (density %in% strata_densities && ncol(elgm_matrix) < 1L)
    abort(call, "density \"%s\" needs strata", density)
  if (density %in% paired_densities) {
    sizes <- diff(elgm_matrix@p)
    bad <- which(sizes != 2L)
    if (length(bad))
      abort(call, "density \"%s\" needs strata of exactly two observations (count row, then zero-inflation row); stratum %d has %d",
            density, bad[1L], sizes[bad[1L]])
  }
  if (density %in% unit_densities && ncol(elgm_matrix) > 0L) {
    rows <- 1L + (density %in% dispersion_densities)
    sizes <- diff(elgm_matrix@p)
    bad <- which(sizes != sizes[1L] | sizes < rows | sizes > rows + 1L)
    if (length(bad))
      abort(call, "density \"%s\" needs strata of %s rows (response%s%s); stratum %d has %d",
            density, if (rows == 1L) "1 or 2" else "2 or 3", ", zero-inflation",
            if (rows == 2L) ", dispersion" else "", bad[1L], sizes[bad[1L]])
  }
  if (density %in% obs_densities && length(y) < 1L)
    abort(call, "density \"%s\" needs observations: y is empty", density)
  if (density %in% count_densities && any(y < 0))
    abort(call, "y must not be negative for density \"%s\"", density)
  if (density == "binomial_obs" && any(y > weights))
    abort(call, "y (successes) must not exceed the weights (trials) for density \"binomial_obs\"; observation %d has %g successes in %g trials",
          which(y > weights)[1L], y[which(y > weights)[1L]], weights[which(y > weights)[1L]])
  if (density == "exp_prior" && (length(y) != 1L || y[1L] <= 0))
    abort(call, "density \"exp_prior\" takes its rate as y: a single positive number")
  if (density == "exp_power_prior" && (length(y) != 3L || !all(is.finite(y)) || y[1L] <= 0 ||
                                       y[2L] <= 0))
    abort(call, "density \"exp_power_prior\" takes y = (rate > 0, power > 0, shift)")
  invisible()
}
