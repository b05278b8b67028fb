# Priors on standard deviations and on the range of spde() fields, given
# as formulas
#   sd(g) ~ exp_prior(rate)        every standard deviation of grouping variable g
#   sd("g.x") ~ exp_prior(rate)    one standard deviation by its name
#   sigma ~ exp_prior(rate)        the residual standard deviation (gaussian)
#   sd(<term>) ~ pc_prior(s0, p)   P(sd > s0) = p: exp_prior(-log(p) / s0)
#   range(<term>) ~ pc_prior(r0, p)  P(range < r0) = p for an spde() field
# With priors the fit maximises the Laplace log likelihood plus the log
# priors; logLik() still reports the log likelihood.
#
# A prior is list(theta, rate, power, shift): an exponential prior with the
# rate on u = exp(power * theta + shift) for the log-scale hyper-parameter
# theta (number `theta` of the library's theta vector), written as a
# density of theta. power = 1, shift = 0 is the prior on a standard
# deviation; the penalised-complexity prior of a Matern field's range
# rho = sqrt(8 nu) / kappa puts it on u = rho^(-d/2) with theta = log kappa.

prior_forms <- c("exp_prior", "pc_prior")

# `n_scale`: 1 when the dispersion is the first hyper-parameter, else 0;
# `terms` the random-effect terms (for the range of spde() fields).
parse_priors <- function(priors, sd_names, sd_grpvars, family, n_scale, terms = NULL) {
  if (is.null(priors)) return(list())
  if (inherits(priors, "formula")) priors <- list(priors)
  if (!is.list(priors))
    stop("priors must be a list of formulas such as sd(g) ~ exp_prior(1)", call. = FALSE)
  out <- list()
  for (p in priors) {
    if (!inherits(p, "formula") || length(p) != 3L)
      stop("each prior must be a formula such as sd(g) ~ exp_prior(1)", call. = FALSE)
    form <- prior_form(p)
    lhs <- p[[2L]]
    target <- if (is.call(lhs) && length(lhs) == 2L) {
      if (is.character(lhs[[2L]])) lhs[[2L]] else deparse1(lhs[[2L]])
    }
    if (is.call(lhs) && identical(lhs[[1L]], as.name("range")) && length(lhs) == 2L) {
      if (form$name != "pc_prior")
        stop(sprintf("prior %s: a range takes pc_prior(range0, probability)", deparse1(p)),
             call. = FALSE)
      out[[length(out) + 1L]] <- range_prior(p, target, form$args, terms,
                                             n_scale + length(sd_names))
      next
    }
    theta <- if (identical(lhs, as.name("sigma"))) {
      if (!isTRUE(family$residual_sd) || n_scale == 0L)
        stop("a prior on sigma needs the gaussian family", call. = FALSE)
      1L
    } else if (is.call(lhs) && identical(lhs[[1L]], as.name("sd")) && length(lhs) == 2L) {
      hit <- which(sd_names == target | sd_grpvars == target)
      if (!length(hit))
        stop(sprintf("prior %s: no random-effect standard deviation or grouping variable named %s; known: %s",
                     deparse1(p), target, paste(sd_names, collapse = ", ")), call. = FALSE)
      n_scale + hit
    } else {
      stop(sprintf("prior %s: the left-hand side must be sd(<grouping variable or name>), sigma or range(<spde term>)",
                   deparse1(p)), call. = FALSE)
    }
    # P(sd > s0) = p for an exponential prior of rate -log(p) / s0
    rate <- if (form$name == "exp_prior") form$args[[1L]]
      else -log(form$args[[2L]]) / form$args[[1L]]
    for (th in theta) out[[length(out) + 1L]] <- list(theta = th, rate = rate, power = 1,
                                                      shift = 0)
  }
  targets <- vapply(out, `[[`, 0L, "theta")
  if (anyDuplicated(targets))
    stop("more than one prior on the same parameter", call. = FALSE)
  out
}

# The right-hand side exp_prior(rate) or pc_prior(value, probability),
# evaluated and checked.
prior_form <- function(p) {
  rhs <- p[[3L]]
  name <- if (is.call(rhs) && is.name(rhs[[1L]])) as.character(rhs[[1L]]) else ""
  n_args <- c(exp_prior = 1L, pc_prior = 2L)[name]
  if (!name %in% prior_forms || length(rhs) != n_args + 1L)
    stop(sprintf("prior %s: the right-hand side must be exp_prior(rate) or pc_prior(value, probability)",
                 deparse1(p)), call. = FALSE)
  args <- lapply(as.list(rhs)[-1L], eval, envir = environment(p))
  positive <- vapply(args, function(a) is.numeric(a) && length(a) == 1L && is.finite(a) && a > 0,
                     TRUE)
  if (!all(positive))
    stop(sprintf("prior %s: %s", deparse1(p), if (name == "exp_prior")
      "the rate must be a positive number" else "value and probability must be positive numbers"),
      call. = FALSE)
  if (name == "pc_prior" && args[[2L]] >= 1)
    stop(sprintf("prior %s: the probability must be below 1", deparse1(p)), call. = FALSE)
  list(name = name, args = args)
}

# P(range < r0) = p for the spde() term named `target`: with u = range^(-d/2)
# exponential of rate -log(p) r0^(d/2), and range = sqrt(8 nu) / kappa.
range_prior <- function(p, target, args, terms, hyper_offset) {
  spde_terms <- Filter(function(t) !is.null(t$spde), terms)
  labels <- vapply(spde_terms, `[[`, "", "label")
  k <- match(target, labels)
  if (is.na(k))
    stop(sprintf("prior %s: no spde() term %s; spde() terms: %s", deparse1(p), target,
                 if (length(labels)) paste(labels, collapse = ", ") else "none"), call. = FALSE)
  d <- spde_terms[[k]]$spde$d
  names <- hyper_layout(terms)$names
  list(theta = hyper_offset + match(paste0(labels[k], ".logkappa"), names),
       rate = -log(args[[2L]]) * args[[1L]]^(d / 2), power = d / 2,
       shift = -d / 4 * log(8 * (2 - d / 2)))
}

# The density and data of a prior's parameter pack.
prior_density <- function(p) {
  power <- p$power %||% 1
  shift <- p$shift %||% 0
  if (power == 1 && shift == 0) list(density = "exp_prior", y = p$rate)
  else list(density = "exp_power_prior", y = c(p$rate, power, shift))
}

# Sum of the log priors at the library's log-scale parameters theta.
log_prior_value <- function(priors, theta) {
  check_priors_shape(priors, length(theta))
  sum(vapply(priors, function(p) {
    power <- p$power %||% 1
    log_u <- power * theta[p$theta] + (p$shift %||% 0)
    log(p$rate) + log(power) + log_u - p$rate * exp(log_u)
  }, 0))
}

# Priors as parse_priors() makes them; a fit whose $priors was edited by hand
# would otherwise give an NA log likelihood without a word.
check_priors_shape <- function(priors, n_theta) {
  ok <- is.list(priors) && all(vapply(priors, function(p)
    is.list(p) && is.numeric(p$rate) && length(p$rate) == 1L && is.finite(p$rate) &&
      p$rate > 0 && is.numeric(p$theta) && length(p$theta) == 1L && p$theta >= 1 &&
      p$theta <= n_theta, logical(1)))
  if (!ok)
    stop("the fit's priors are not as tessivorn() made them (was fit$priors edited?): give priors through tessivorn(priors = )",
         call. = FALSE)
}
