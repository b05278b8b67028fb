# simulate() of tessivorn fits: responses drawn at the estimates, with new
# random effects from their prior or with the conditional modes.

#' Simulate responses from a tessivorn fit
#'
#' Draws responses at the estimated fixed effects and variance parameters,
#' as \code{\link[stats]{simulate}} does for \code{lm} and \code{glm} fits.
#' With \code{re.form = NA} (the default, as in lme4) every simulation draws
#' new random effects from their prior, \eqn{N(0, sd^2 Q^{-1})} for each
#' term (independent effects, or the structured term's precision with its
#' constraints; correlated effects, AR(1) series and BYM2 terms from their
#' joint prior); with \code{re.form = NULL} the random effects are held at
#' their conditional modes, so only the observation noise varies.
#'
#' The response keeps the form of the fit's response: counts for poisson
#' and nbinom2; for binomial 0/1 values (a factor with the same levels when
#' the response was one), a two-column matrix \code{cbind(successes,
#' failures)}, or proportions when the trials were given as weights;
#' gaussian values with standard deviation \eqn{\sigma/\sqrt{w}} for
#' precision weights \eqn{w}. Zero-inflated fits draw a structural zero
#' with the zero-inflation probability of each row, and otherwise a count.
#' Dirichlet-multinomial fits are not supported.
#'
#' @param object a \code{"tessivorn"} fit.
#' @param nsim number of simulations.
#' @param seed \code{NULL} or an integer for \code{\link{set.seed}()}; the
#'   random number state is restored afterwards.
#' @param re.form \code{NA} (new random effects) or \code{NULL} (conditional
#'   modes).
#' @param ... not used.
#' @return A data frame with one column per simulation (\code{sim_1}, ...)
#'   and one row per row of the model frame, with attribute \code{"seed"} as
#'   in \code{\link[stats]{simulate}}.
#' @examples
#' \donttest{
#' set.seed(1)
#' d <- data.frame(g = factor(rep(1:10, each = 10)), x = rnorm(100))
#' d$y <- rpois(100, exp(0.5 + 0.3 * d$x + rnorm(10, sd = 0.5)[d$g]))
#' fit <- tessivorn(y ~ x + (1 | g), data = d, family = poisson)
#' sims <- simulate(fit, nsim = 3, seed = 42)
#' colMeans(sims)
#' }
#' @export
simulate.tessivorn <- function(object, nsim = 1, seed = NULL, re.form = NA, ...) {
  refuse_without_predictions(object, "simulate()")
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("nsim must be a single whole number >= 1", call. = FALSE)
  new_effects <- !use_random_effects(re.form)
  # The seed handling of stats:::simulate.lm.
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  fixed <- as.vector(object$X %*% object$beta) +
    (if (is.null(object$offset)) 0 else object$offset)
  conditional <- if (new_effects) NULL else fixed + random_part_fit(object)
  draw <- function(mu) object$family_info$simulate(mu, object)
  zprob <- if (is_zero_inflated(object)) stats::plogis(zi_linear_predictor(object)$eta)
  sims <- lapply(seq_len(nsim), function(s) {
    eta <- if (new_effects) fixed + prior_random_part(object) else conditional
    y <- draw(object$family$linkinv(eta))
    if (!is.null(zprob)) y[stats::runif(length(y)) < zprob] <- 0
    y
  })
  out <- data.frame(row.names = rownames(object$frame))[seq_len(nrow(object$X)), , drop = FALSE]
  for (s in seq_len(nsim)) out[[paste0("sim_", s)]] <- sims[[s]]
  attr(out, "seed") <- rng_state
  out
}

# Random part of the linear predictor with coefficients drawn from their
# prior: sd * z (independent) or sd * R^-1 z with R'R = Q (precision terms).
prior_random_part <- function(object) {
  eta <- numeric(nrow(object$X))
  for (t in object$re_terms) {
    sd <- object$sd[t$sd_names][t$sd_index]
    z <- stats::rnorm(ncol(t$Z))
    coef <- if (!is.null(t$structure)) {
      Q <- structured_precision_at(t$structure$precision, log(object$sd[t$sd_names]),
                                   object$hyper[t$structure$hyper_names])
      as.vector(Matrix::solve(Matrix::chol(Q), z))
    } else if (is.null(t$precision)) sd * z
      else sd * as.vector(Matrix::solve(Matrix::chol(t$precision$Q), z))
    eta <- eta + as.vector(t$Z %*% coef)
  }
  eta
}
