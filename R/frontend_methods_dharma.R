# DHARMa support: simulated and observed responses on one scale (binomial:
# numbers of successes), refits and fitted values, registered on DHARMa's
# generics when it is loaded, so that simulateResiduals() works.

#' DHARMa support for tessivorn fits
#'
#' With DHARMa installed, \code{DHARMa::simulateResiduals(fit)} gives
#' simulation-based quantile residuals of a tessivorn fit. The simulations
#' are those of \code{\link{simulate.tessivorn}()}: by default with new
#' random effects from their prior (DHARMa's unconditional simulations);
#' \code{simulateResiduals(fit, re.form = NULL)} holds them at their
#' conditional modes. Binomial responses are compared as numbers of
#' successes (0/1 for binary responses); \code{refit = TRUE} refits the
#' model to each simulation with \code{\link{refit}()}.
#'
#' @param object,model a \code{"tessivorn"} fit.
#' @param nsim number of simulations.
#' @param type \code{"normal"} (a matrix of simulated responses) or
#'   \code{"refit"} (a data frame of responses in the fit's form).
#' @param newresp a simulated response.
#' @param ... passed on to \code{simulate()}.
#' @return See DHARMa's functions of the same name.
#' @name tessivorn_dharma
NULL

dharma_methods <- function() {
  list(getSimulations = getSimulations.tessivorn,
       getObservedResponse = getObservedResponse.tessivorn,
       getRefit = getRefit.tessivorn, getFitted = getFitted.tessivorn,
       getFixedEffects = getFixedEffects.tessivorn)
}

#' @rdname tessivorn_dharma
getSimulations.tessivorn <- function(object, nsim = 1, type = c("normal", "refit"), ...) {
  type <- match.arg(type)
  sims <- simulate.tessivorn(object, nsim = nsim, ...)
  if (type == "refit") return(sims)
  trials <- observed_response(object)$trials
  out <- vapply(sims, function(y) comparable_response(y, trials), numeric(nrow(sims)))
  matrix(out, ncol = nsim)
}

#' @rdname tessivorn_dharma
getObservedResponse.tessivorn <- function(object, ...) {
  trials <- observed_response(object)$trials
  comparable_response(object$y, trials)
}

# A response in the form of the fit's on the scale DHARMa compares:
# binomial successes (first column of a matrix, 0/1 of a factor,
# proportion times trials), the value otherwise.
comparable_response <- function(y, trials) {
  if (is.null(trials)) return(as.numeric(y))
  if (is.matrix(y)) return(as.numeric(y[, 1L]))
  if (is.factor(y)) return(as.numeric(y != levels(y)[1L]))
  round(as.numeric(y) * trials)
}

#' @rdname tessivorn_dharma
getRefit.tessivorn <- function(object, newresp, ...) refit(object, newresp)

#' @rdname tessivorn_dharma
getFitted.tessivorn <- function(model, ...) unname(fitted.tessivorn(model))

#' @rdname tessivorn_dharma
getFixedEffects.tessivorn <- function(model, ...) fixef.tessivorn(model)
