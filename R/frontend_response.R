# The response of each family in the form its density reads, checked against
# the family's support, with the log-likelihood terms in the data alone that
# the densities leave out (binomial coefficients, Gaussian weights).

# Whole numbers up to the rounding error of the computation that produced
# them (relative to the value, so that 1e-9 is not taken for 0).
whole_counts <- function(x) abs(x - round(x)) <= sqrt(.Machine$double.eps) * abs(x)

# "rows 3, 7, 12, ..." for the first rows (of a response, in data order)
# where `bad` holds; matrix responses name their rows too.
first_rows <- function(bad, n_show = 5L) {
  rows <- which(if (is.matrix(bad)) rowSums(bad) > 0 else bad)
  shown <- paste(utils::head(rows, n_show), collapse = ", ")
  sprintf("%s %s%s", if (length(rows) == 1L) "row" else "rows", shown,
          if (length(rows) > n_show) ", ..." else "")
}

refuse_rows <- function(what, problem, bad)
  stop(sprintf("%s %s (%s)", what, problem, first_rows(bad)), call. = FALSE)

# A response must be plain numbers: a factor's level codes, a date's day
# numbers or a logical's 0/1 are not counts or measurements (glm() refuses
# them too).
require_numeric <- function(y, what) {
  if (!is.numeric(y) || is.object(y) && !inherits(y, c("AsIs", "integer", "numeric")))
    stop(sprintf("%s must be numeric, not %s", what, describe_type(y)), call. = FALSE)
}

describe_type <- function(y) {
  if (is.factor(y)) return("a factor")
  if (inherits(y, "Date")) return("a Date")
  if (inherits(y, "POSIXt")) return("a date-time")
  if (is.character(y)) return("character")
  if (is.logical(y)) return("logical")
  class(y)[1L]
}

check_counts <- function(y, what) {
  require_numeric(y, what)
  if (anyNA(y) || !all(is.finite(y))) refuse_rows(what, "must be finite numbers", !is.finite(y))
  if (any(y < 0)) refuse_rows(what, "must not be negative", y < 0)
  if (!all(whole_counts(y))) refuse_rows(what, "must be whole numbers", !whole_counts(y))
  if (any(y > largest_count))
    refuse_rows(what, sprintf("must be at most 2^53 = %.0f", largest_count), y > largest_count)
  round(y)
}

# Beyond 2^53 doubles no longer hold every whole number: a count there is
# not known exactly.
largest_count <- 2^53

# list(y, trials, sqrt_weights, constant, categories); prior weights are
# trials for binomial proportions and precision weights for gaussian.
family_response <- function(family, y, weights) {
  name <- family$name
  n <- NROW(y)
  has_weights <- !is.null(weights) && any(weights != 1)
  if (!is.null(weights)) {
    require_numeric(weights, "weights")
    if (anyNA(weights) || any(!is.finite(weights)) || any(weights < 0))
      refuse_rows("weights", "must be finite and not negative",
                  !is.finite(weights) | weights < 0)
  }
  if (has_weights && is.null(family$weights))
    stop(sprintf("weights are supported for the binomial (trials), gaussian (precision) and %s families (prior weights), not %s",
                 paste(families_with_weights("prior"), collapse = ", "), name), call. = FALSE)
  out <- list(y = NULL, trials = NULL, sqrt_weights = NULL, constant = 0, categories = NULL)
  if (family$response == "categories") {
    if (!is.matrix(y) || ncol(y) < 2L)
      stop("the dirichlet_multinomial response must be a matrix of category counts with at least two columns (e.g. cbind(a, b, c))",
           call. = FALSE)
    counts <- check_counts(y, "the dirichlet_multinomial response counts")
    if (any(rowSums(counts) > largest_count))
      refuse_rows("the dirichlet_multinomial response counts",
                  sprintf("must sum to at most 2^53 = %.0f in a row", largest_count),
                  rowSums(counts) > largest_count)
    out$categories <- colnames(y) %||% paste0("cat", seq_len(ncol(y)))
    out$y <- as.vector(t(counts))   # row-major: the categories of a row together
    return(out)
  }
  if (is.matrix(y) && family$response != "binomial")
    stop(sprintf("family %s needs a vector response, not a matrix", name), call. = FALSE)
  switch(family$response,
    counts = {
      out$y <- as.numeric(check_counts(y, sprintf("the %s response", name)))
    },
    continuous = {
      what <- sprintf("the %s response", name)
      require_numeric(y, what)
      if (!all(is.finite(y))) refuse_rows(what, "must be finite numbers", !is.finite(y))
      check_continuous_spread(as.numeric(y), what)
      y <- as.numeric(y)
      if (has_weights && identical(family$weights, "precision")) {
        if (any(weights <= 0)) stop("gaussian weights must be positive", call. = FALSE)
        # y_i ~ N(eta_i, sigma^2 / w_i): scaling row i by sqrt(w_i) gives unit weights
        out$sqrt_weights <- sqrt(weights)
        out$constant <- 0.5 * sum(log(weights))
        y <- y * out$sqrt_weights
      }
      out$y <- y
    },
    binomial = {
      resp <- binomial_response(y, weights)
      out$y <- resp$successes
      out$trials <- resp$trials
      out$constant <- sum(lchoose(resp$trials, resp$successes))
    })
  # prior weights multiply each unit's log density in the compiled density
  if (has_weights && identical(family$weights, "prior")) out$trials <- weights
  out
}

# The residual variance of a continuous response is estimated on the log
# scale; a response without spread has none to estimate (its log sd runs off
# to -Inf while the search never ends), and a spread whose square leaves
# the range of doubles cannot be represented. (The range, unlike sd(), does
# not underflow on the way.)
continuous_range_limits <- c(1e-100, 1e100)

check_continuous_spread <- function(y, what) {
  spread <- diff(range(y))
  if (spread == 0)
    stop(sprintf("%s is constant: there is no residual variance to estimate", what),
         call. = FALSE)
  if (!is.finite(spread) || spread < continuous_range_limits[1L] ||
      spread > continuous_range_limits[2L])
    stop(sprintf("%s has a range of %g, outside [%g, %g] where its variance can be computed; rescale it",
                 what, spread, continuous_range_limits[1L], continuous_range_limits[2L]),
         call. = FALSE)
}

# Successes and trials from 0/1 values (numeric, logical or a factor whose
# first level is failure), cbind(successes, failures), or proportions with
# the numbers of trials as weights.
binomial_response <- function(y, weights) {
  if (is.matrix(y)) {
    if (ncol(y) != 2L)
      stop("a binomial matrix response must be cbind(successes, failures)", call. = FALSE)
    if (!is.null(weights) && any(weights != 1))
      stop("give binomial trials either as cbind(successes, failures) or as weights with proportions, not both",
           call. = FALSE)
    s <- check_counts(y[, 1L], "binomial successes")
    f <- check_counts(y[, 2L], "binomial failures")
    return(list(successes = s, trials = s + f))
  }
  if (is.factor(y)) y <- as.numeric(y != levels(y)[1L])
  if (is.logical(y)) y <- as.numeric(y)
  require_numeric(y, "a binomial vector response")
  if (anyNA(y) || any(y < 0 | y > 1))
    refuse_rows("a binomial vector response", "must be 0/1 values or proportions in [0, 1]",
                is.na(y) | y < 0 | y > 1)
  trials <- if (is.null(weights)) rep(1, length(y)) else weights
  trials <- check_counts(trials, "binomial trials (weights)")
  successes <- y * trials
  if (!all(whole_counts(successes)))
    refuse_rows("binomial proportions times trials (weights)",
                "must be whole numbers of successes", !whole_counts(successes))
  list(successes = round(successes), trials = trials)
}

# As glm.fit and lme4 do, a model needs at least as many observations as it
# has parameters to estimate; otherwise its log likelihood is unbounded or
# flat and the "estimates" are the start values.
refuse_more_parameters_than_observations <- function(n_params, n_obs) {
  if (n_params > n_obs)
    stop(sprintf("the model has %d parameters to estimate (fixed effects, standard deviations and other variance parameters) but only %d observations",
                 n_params, n_obs), call. = FALSE)
}

# A term's covariance matrix is estimated from the term's random effects: d
# correlated effects on each of L levels give L d random effects and
# d (d + 1) / 2 covariance parameters. With more parameters than random
# effects (d >= 2 L) the estimate is singular whatever the data, and the
# search over hundreds of parameters does not end in useful time (glmer goes
# on with a warning about its evaluation limit, glmmTMB searches for
# minutes).
refuse_unestimable_covariance <- function(label, grpvar, n_levels, n_effects) {
  n_covariance <- n_effects * (n_effects + 1) / 2
  n_random <- n_levels * n_effects
  if (n_covariance > n_random)
    stop(sprintf(paste("term %s: its covariance matrix has %d parameters but the term has only",
                       "%d random effects to estimate them from (%d levels of %s, %d effects",
                       "each); use fewer effects per level, or independent effects (||)"),
                 label, as.integer(n_covariance), as.integer(n_random), n_levels, grpvar,
                 n_effects), call. = FALSE)
}

# Covariates (columns of the fixed-effect design) and offsets must be finite:
# an infinite value has no linear predictor. A value beyond the largest
# response range has a square (the design's spread, its scaling) outside
# the range of doubles.
check_finite_columns <- function(M, what) {
  refuse_column <- function(bad, problem) {
    if (!any(bad)) return(invisible())
    column <- colnames(M)[which(colSums(bad) > 0)[1L]]
    label <- if (identical(column, what)) what else paste(what, column)
    refuse_rows(label, problem, bad[, column])
  }
  refuse_column(!is.finite(M), "must be finite")
  limit <- continuous_range_limits[2L]
  refuse_column(abs(M) > limit, sprintf("must be within [-%g, %g]; rescale it", limit, limit))
}

# na.action as model.frame() takes it: a function or the name of one.
check_na_action <- function(na.action) {
  if (is.null(na.action) || is.function(na.action) ||
      is.character(na.action) && length(na.action) == 1L && !is.na(na.action))
    return(invisible())
  stop("na.action must be a function such as na.omit or na.exclude, or its name",
       call. = FALSE)
}
