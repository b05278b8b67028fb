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
#' joint prior); with \code{re.form = NULL} or \code{use.u = TRUE} the random
#' effects are held at their conditional modes, so only the observation
#' noise varies. A formula \code{re.form = ~ (1 | herd)} holds the terms
#' written in it at their conditional modes and draws the others.
#'
#' With \code{newdata}, responses are drawn for its rows: the fixed part and
#' the conditional modes are those of \code{\link{predict.tessivorn}()} on
#' \code{newdata}; random effects drawn anew are drawn for each level of
#' \code{newdata} (levels the fit does not have included) for
#' \code{(lhs | g)} terms, and for the fit's nodes for structured terms.
#' Binomial trials are read from the response or \code{weights} of the
#' formula evaluated on \code{newdata} (1 for 0/1 responses), gaussian
#' precision weights from \code{weights}.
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
#' @param newdata \code{NULL} (the rows of the fit) or a data frame.
#' @param re.form \code{NA} (new random effects), \code{NULL} (conditional
#'   modes) or a formula of the random-effect terms held at their modes.
#' @param use.u \code{TRUE} for \code{re.form = NULL} (lme4's argument).
#' @param allow.new.levels with \code{newdata}: levels that the fit does not
#'   have take random effect 0 in the terms held at their modes instead of
#'   an error.
#' @param ... not used.
#' @return A data frame with one column per simulation (\code{sim_1}, ...)
#'   and one row per row of the model frame (or of \code{newdata}), with
#'   attribute \code{"seed"} as in \code{\link[stats]{simulate}}.
#' @examples
#' \donttest{
#' set.seed(1)
#' d <- data.frame(g = factor(rep(1:10, each = 10)), x = rnorm(100))
#' d$y <- rpois(100, exp(0.5 + 0.3 * d$x + rnorm(10, sd = 0.5)[d$g]))
#' fit <- tessivorn(y ~ x + (1 | g), data = d, family = poisson)
#' sims <- simulate(fit, nsim = 3, seed = 42)
#' colMeans(sims)
#' simulate(fit, newdata = data.frame(x = 0, g = c("1", "2")), use.u = TRUE, seed = 1)
#' }
#' @export
simulate.tessivorn <- function(object, nsim = 1, seed = NULL, newdata = NULL, re.form = NA,
                               use.u = FALSE, allow.new.levels = FALSE, ...) {
  refuse_without_predictions(object, "simulate()")
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("nsim must be a single whole number >= 1", call. = FALSE)
  if (!isTRUE(use.u) && !isFALSE(use.u)) stop("use.u must be TRUE or FALSE", call. = FALSE)
  if (use.u && !missing(re.form))
    stop("give either use.u or re.form, not both", call. = FALSE)
  keep <- re_form_terms(object, if (use.u) NULL else re.form)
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
  rows <- simulation_rows(object, newdata, keep, allow.new.levels)
  sims <- lapply(seq_len(nsim), function(s) {
    y <- rows$draw(object$family$linkinv(rows$eta_held + rows$eta_drawn()))
    if (!is.null(rows$zprob)) y[stats::runif(length(y)) < rows$zprob] <- 0
    y
  })
  skeleton <- data.frame(row.names = rows$names)[seq_along(rows$eta_held), , drop = FALSE]
  # one data frame made at once (adding nsim columns one by one copies the
  # frame each time, quadratic in nsim); matrix and factor responses stay
  # single columns
  out <- structure(sims, names = paste0("sim_", seq_len(nsim)),
                   row.names = attr(skeleton, "row.names"), class = "data.frame")
  attr(out, "seed") <- rng_state
  out
}

# What simulate() needs for the rows of the fit or of newdata: the linear
# predictor of the fixed part and the terms held at their modes, a function
# drawing the part of the other terms, the zero-inflation probabilities,
# the response sampler and the row names.
simulation_rows <- function(object, newdata, keep, allow_new) {
  drawn <- which(!keep)
  if (is.null(newdata)) {
    fixed <- as.vector(object$X %*% object$beta) + (object$offset %||% 0)
    return(list(eta_held = fixed + random_part_fit(object, keep),
                eta_drawn = function() prior_random_part(object, drawn),
                zprob = if (is_zero_inflated(object))
                  stats::plogis(zi_linear_predictor(object)$eta),
                draw = function(mu) object$family_info$simulate(mu, object),
                names = rownames(object$frame)))
  }
  if (!is.data.frame(newdata)) newdata <- as.data.frame(newdata)
  rows_fit <- new_rows_fit(object, newdata)
  fixed <- fixed_part_newdata(object, newdata)
  term_rows <- if (length(drawn)) newdata_term_rows(object, newdata)
  list(eta_held = as.vector(fixed$X %*% object$beta) + fixed$offset +
         random_part_newdata(object, newdata, allow_new, keep),
       eta_drawn = function() {
         Reduce(`+`, lapply(drawn, function(k) prior_part_newdata(object, k, term_rows[[k]])),
                numeric(nrow(newdata)))
       },
       zprob = if (is_zero_inflated(object))
         stats::plogis(zi_linear_predictor(object, newdata)$eta),
       draw = function(mu) rows_fit$family_info$simulate(mu, rows_fit),
       names = rownames(newdata))
}

# Random part of the linear predictor on the rows of the fit, for the terms
# `which`, with coefficients drawn from their prior.
prior_random_part <- function(object, which = seq_along(object$re_terms)) {
  eta <- numeric(nrow(object$X))
  for (k in which) {
    t <- object$re_terms[[k]]
    eta <- eta + as.vector(t$Z %*% prior_coefficients(object, t))
  }
  eta
}

# Coefficients of a term drawn from their prior: sd * z (independent) or
# sd * R^-1 z with R'R = Q (precision terms).
prior_coefficients <- function(object, t) {
  if (!is.null(t$constraints)) return(constrained_prior_draw(object, t))
  sd <- object$sd[t$sd_names][t$sd_index]
  z <- stats::rnorm(ncol(t$Z))
  if (!is.null(t$structure)) {
    Q <- structured_precision_at(t$structure$precision, log(object$sd[t$sd_names]),
                                 object$hyper[t$structure$hyper_names])
    as.vector(Matrix::solve(Matrix::chol(Q), z))
  } else if (is.null(t$precision)) sd * z
    else sd * as.vector(Matrix::solve(Matrix::chol(t$precision$Q), z))
}

# Part of term k on new rows with effects drawn from the prior: for
# "(lhs | g)" terms one draw of the term's covariance per level of newdata,
# for structured terms the fit's nodes drawn and matched by node.
prior_part_newdata <- function(object, k, rows) {
  t <- object$re_terms[[k]]
  if (!rows$bar) {
    effects <- as.vector(t$expand %*% prior_coefficients(object, t))
    return(term_part_newdata(t, rows, effects, allow_new = FALSE))
  }
  cov <- term_covariance(object, t, structure_summaries(object)[[t$label]])
  levels <- unique(rows$key[!is.na(rows$key)])
  u <- matrix(stats::rnorm(length(levels) * ncol(cov)), ncol = ncol(cov)) %*% chol(cov)
  colnames(u) <- colnames(cov)
  part <- rowSums(rows$lhs[, colnames(u), drop = FALSE] *
                    u[match(rows$key, levels), , drop = FALSE])
  part
}

# The fit's record of new rows, for the family's simulate(): their
# dispersion design, prior weights (the weights argument evaluated on
# newdata) and a response of the fit's form that gives their binomial trials
# (cbind(successes, failures) evaluated on newdata; a factor or proportions
# need only the weights).
new_rows_fit <- function(object, newdata) {
  env <- environment(object$formula)
  n <- nrow(newdata)
  rows <- object
  # the dispersion model's design on the new rows
  if (!is.null(object$disp))
    rows$disp$X <- block_linear_predictor(object$disp, object, newdata, "dispersion model")$X
  rows$weights <- if (!is.null(object$call$weights))
    newdata_value(object$call$weights, newdata, env)
  rows$y <- if (is.matrix(object$y)) newdata_value(object$formula[[2L]], newdata, env)
    else if (is.factor(object$y)) factor(rep(levels(object$y)[1L], n), levels = levels(object$y))
    else numeric(n)
  rows
}
