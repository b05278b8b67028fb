# The response of each family in the form its density reads, checked against
# the family's support, with the log-likelihood terms in the data alone that
# the densities leave out (binomial coefficients, Gaussian weights).

is_whole_number <- function(x) all(abs(x - round(x)) <= 1e-8 * pmax(1, abs(x)))

check_counts <- function(y, what) {
  if (!is.numeric(y) || anyNA(y) || !all(is.finite(y)))
    stop(sprintf("%s must be finite numbers", what), call. = FALSE)
  if (any(y < 0)) stop(sprintf("%s must not be negative", what), call. = FALSE)
  if (!is_whole_number(y)) stop(sprintf("%s must be whole numbers", what), call. = FALSE)
  round(y)
}

# list(y, trials, sqrt_weights, constant, categories); prior weights are
# trials for binomial proportions and precision weights for gaussian.
family_response <- function(family, y, weights) {
  name <- family$name
  n <- NROW(y)
  has_weights <- !is.null(weights) && any(weights != 1)
  if (!is.null(weights)) {
    if (anyNA(weights) || any(!is.finite(weights)) || any(weights < 0))
      stop("weights must be finite and not negative", call. = FALSE)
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
    out$categories <- colnames(y) %||% paste0("cat", seq_len(ncol(y)))
    out$y <- as.vector(t(counts))   # row-major: the categories of a row together
    return(out)
  }
  if (is.matrix(y) && family$response != "binomial")
    stop(sprintf("family %s needs a vector response, not a matrix", name), call. = FALSE)
  switch(family$response,
    counts = {
      out$y <- check_counts(as.numeric(y), sprintf("the %s response", name))
    },
    continuous = {
      if (!is.numeric(y) || any(!is.finite(y)))
        stop("the gaussian response must be finite numbers", call. = FALSE)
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
  if (!is.numeric(y) || anyNA(y) || any(y < 0 | y > 1))
    stop("a binomial vector response must be 0/1 values or proportions in [0, 1]",
         call. = FALSE)
  trials <- if (is.null(weights)) rep(1, length(y)) else weights
  trials <- check_counts(trials, "binomial trials (weights)")
  successes <- y * trials
  if (!is_whole_number(successes))
    stop("binomial proportions times trials (weights) must be whole numbers of successes",
         call. = FALSE)
  list(successes = round(successes), trials = trials)
}
