# refit(): the stored model (design, random-effect terms, shards, priors)
# fitted again to a new response, warm-started at the fit's estimates.

#' Refit a model to a new response
#'
#' \code{refit()} fits the model of \code{object} again with the response
#' replaced by \code{newresp}. The fixed and random-effect designs, the
#' observation shards, the weights, offset and priors are those stored in
#' the fit; nothing is re-parsed or re-evaluated from the data, so this is
#' cheaper than \code{\link[stats]{update}()} and works when the original
#' data are gone. The outer optimisation starts at the fit's estimates and
#' the random effects at their conditional modes.
#'
#' \code{newresp} must have the form of the fit's response: a vector of the
#' right length (counts for poisson and nbinom2; 0/1 values, a factor or
#' proportions for binomial, with the fit's weights as numbers of trials), a
#' two-column matrix \code{cbind(successes, failures)} with the fit's numbers
#' of trials for a binomial fit with a matrix response, or a matrix of
#' category counts for Dirichlet-multinomial fits. A data frame with one
#' column, such as a column of \code{\link{simulate.tessivorn}()}'s result,
#' is accepted as well.
#'
#' @param object a fitted model.
#' @param newresp the new response (see Details).
#' @param threads number of threads evaluating the observation shards;
#'   \code{NULL} uses the fit's.
#' @param ... not used.
#' @return A \code{"tessivorn"} object of the same model with the new
#'   response (its call is the original fit's).
#' @seealso \code{\link{bootstrap}()}, which refits simulated responses.
#' @examples
#' \donttest{
#' set.seed(1)
#' d <- data.frame(g = factor(rep(1:10, each = 10)), x = rnorm(100))
#' d$y <- rpois(100, exp(0.5 + 0.3 * d$x + rnorm(10, sd = 0.5)[d$g]))
#' fit <- tessivorn(y ~ x + (1 | g), data = d, family = poisson)
#' fit2 <- refit(fit, simulate(fit, seed = 2)[[1]])
#' rbind(fixef(fit), fixef(fit2))
#' }
#' @export
refit <- function(object, newresp, ...) UseMethod("refit")

#' @rdname refit
#' @export
refit.tessivorn <- function(object, newresp, threads = NULL, ...) {
  call <- sys.call()
  threads <- if (is.null(threads)) object$model_data$threads
    else check_count(threads, "threads", call)
  refit_response(object, checked_response(object, newresp), threads)
}

# The new response in the fit's form, with what family_response() derives
# from it; errors name newresp.
checked_response <- function(object, newresp) {
  fail <- function(fmt, ...) stop(sprintf(paste("newresp:", fmt), ...), call. = FALSE)
  if (is.data.frame(newresp)) {
    if (ncol(newresp) != 1L) fail("a data frame must have one column, not %d", ncol(newresp))
    newresp <- newresp[[1L]]
  }
  if (!(is.numeric(newresp) || is.logical(newresp) || is.factor(newresp)))
    fail("must be numeric, logical or a factor, not %s", class(newresp)[1L])
  y <- object$y
  if (is.matrix(newresp) && ncol(newresp) == 1L && !is.matrix(y)) newresp <- drop(newresp)
  if (is.matrix(y) != is.matrix(newresp))
    fail(if (is.matrix(y)) "must be a matrix with %d columns, like the fit's response"
         else "must be a vector, like the fit's response (%d column)", NCOL(y))
  if (is.matrix(y) && ncol(newresp) != ncol(y))
    fail("has %d columns but the fit's response has %d", ncol(newresp), ncol(y))
  if (NROW(newresp) != NROW(y))
    fail("has %d observations but the fit has %d", NROW(newresp), NROW(y))
  resp <- tryCatch(family_response(object$family_info, newresp, object$weights),
                   error = function(e) fail("%s", conditionMessage(e)))
  trials <- object$model_data$trials
  if (!is.null(trials) && !isTRUE(all(resp$trials == trials)))
    fail("the numbers of binomial trials differ from the fit's (observation %d)",
         which(resp$trials != trials)[1L])
  if (is.matrix(newresp)) dimnames(newresp) <- dimnames(y)
  else if (!is.factor(newresp) || !is.factor(y)) names(newresp) <- names(y)
  resp$raw <- newresp
  resp
}

# The fit of `object`'s model to the response `resp` (checked_response()),
# with `threads` threads. `structure`, when given, holds packs of the
# response-free terms (structure_packs()) that are cloned, not rebuilt.
refit_response <- function(object, resp, threads, structure = NULL) {
  md <- object$model_data
  md$y <- stacked_response(md, resp$y)
  config <- pack_config(transform_theta = TRUE)
  pack <- assemble_model_pack(response_packs(md, config),
                              if (is.null(structure)) structure_packs(md, config) else structure,
                              threads, keep_structure = !is.null(structure))
  fit <- fit_laplace(pack, layout_coordinates(object$layout, object$mapped, object$par),
                     object$control, object$gamma, hessian = fit_hessian(object),
                     bounds = object$bounds)
  object$y <- resp$raw
  object$frame[[1L]] <- resp$raw
  object$model_data <- md
  with_estimates(object, fit, pack, resp$constant)
}
