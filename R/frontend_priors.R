# Exponential priors on standard deviations, given as formulas
#   sd(g) ~ exp_prior(rate)        every standard deviation of grouping variable g
#   sd("g.x") ~ exp_prior(rate)    one standard deviation by its name
#   sigma ~ exp_prior(rate)        the residual standard deviation (gaussian)
# With priors the fit maximises the Laplace log likelihood plus the log
# priors; logLik() still reports the log likelihood.

# `n_scale`: 1 when the dispersion is the first hyper-parameter, else 0.
parse_priors <- function(priors, sd_names, sd_grpvars, family, n_scale) {
  if (is.null(priors)) return(list())
  if (inherits(priors, "formula")) priors <- list(priors)
  if (!is.list(priors))
    stop("priors must be a list of formulas such as sd(g) ~ exp_prior(1)", call. = FALSE)
  out <- list()
  for (p in priors) {
    if (!inherits(p, "formula") || length(p) != 3L)
      stop("each prior must be a formula such as sd(g) ~ exp_prior(1)", call. = FALSE)
    rhs <- p[[3L]]
    if (!is.call(rhs) || !identical(rhs[[1L]], as.name("exp_prior")) || length(rhs) != 2L)
      stop(sprintf("prior %s: the right-hand side must be exp_prior(rate)", deparse1(p)),
           call. = FALSE)
    rate <- eval(rhs[[2L]], environment(p))
    if (!is.numeric(rate) || length(rate) != 1L || !is.finite(rate) || rate <= 0)
      stop(sprintf("prior %s: the rate must be a positive number", deparse1(p)), call. = FALSE)
    lhs <- p[[2L]]
    theta <- if (identical(lhs, as.name("sigma"))) {
      if (!isTRUE(family$residual_sd) || n_scale == 0L)
        stop("a prior on sigma needs the gaussian family", call. = FALSE)
      1L
    } else if (is.call(lhs) && identical(lhs[[1L]], as.name("sd")) && length(lhs) == 2L) {
      target <- if (is.character(lhs[[2L]])) lhs[[2L]] else deparse1(lhs[[2L]])
      hit <- which(sd_names == target | sd_grpvars == target)
      if (!length(hit))
        stop(sprintf("prior %s: no random-effect standard deviation or grouping variable named %s; known: %s",
                     deparse1(p), target, paste(sd_names, collapse = ", ")), call. = FALSE)
      n_scale + hit
    } else {
      stop(sprintf("prior %s: the left-hand side must be sd(<grouping variable or name>) or sigma",
                   deparse1(p)), call. = FALSE)
    }
    for (th in theta) out[[length(out) + 1L]] <- list(theta = th, rate = rate)
  }
  targets <- vapply(out, `[[`, 0L, "theta")
  if (anyDuplicated(targets))
    stop("more than one prior on the same standard deviation", call. = FALSE)
  out
}

# Sum of the log priors at the library's log-sd parameters theta.
log_prior_value <- function(priors, theta) {
  sum(vapply(priors, function(p) {
    L <- theta[p$theta]
    log(p$rate) - p$rate * exp(L) + L
  }, 0))
}
