# predict(), fitted() and residuals() of tessivorn fits.

#' Predictions, fitted values and residuals of tessivorn fits
#'
#' \code{predict()} gives the linear predictor (\code{type = "link"}) or the
#' mean (\code{type = "response"}: the rate for poisson and nbinom2, the
#' probability for binomial, the mean for gaussian) with the random effects
#' at their conditional modes (\code{re.form = NULL}) or without them
#' (\code{re.form = NA} or \code{~0}).
#'
#' With \code{newdata}, the fixed design is built from the stored terms,
#' contrasts and factor levels as \code{\link[stats]{predict.lm}} does;
#' \code{offset()} terms of the formula and the \code{offset} argument of the
#' fit are evaluated on \code{newdata}. Random effects are matched to the new
#' rows by the level of their grouping factor; structured terms
#' (\code{rw1}, \code{rw2}, \code{icar}, \code{gmrf}) by node: a new row
#' takes the effect of the node with the same label (time value, factor
#' level, region name or node number) and nothing is interpolated between
#' nodes. Levels or nodes that the fit does not have are an error, unless
#' \code{allow.new.levels = TRUE}, which predicts them with a random effect
#' of 0 (the mean of a new group) and says so in a message. Rows with a
#' missing value give \code{NA}.
#'
#' \code{"disp"} is the dispersion parameter of each row, on the scale
#' \code{sigma()} reports (from the dispersion model when there is one).
#'
#' Zero-inflated fits (glmmTMB's names): \code{"link"} is the linear
#' predictor of the conditional model, \code{"conditional"} its mean
#' \eqn{\mu}, \code{"zprob"} the zero-inflation probability \eqn{p} and
#' \code{"response"} the mean of the response, \eqn{(1 - p) \mu}. Without
#' zero-inflation \code{"conditional"} is \code{"response"} and
#' \code{"zprob"} is 0.
#'
#' \code{se.fit = TRUE} gives standard errors of the fixed part only (from
#' \code{vcov(object)}; on the response scale by the delta method); the
#' uncertainty of the conditional modes is not included.
#'
#' \code{fitted()} is \code{predict(object, type = "response")}.
#' \code{residuals()} are observed minus fitted on the response scale
#' (binomial: the proportion of successes), or Pearson residuals: divided by
#' the standard deviation of the response at the fitted mean,
#' \eqn{\sqrt\mu} (poisson), \eqn{\sqrt{p(1-p)/n}} for a proportion of
#' \eqn{n} trials (binomial), \eqn{\sigma/\sqrt{w}} for precision weights
#' \eqn{w} (gaussian) and \eqn{\sqrt{\mu + \mu^2/\phi}} (nbinom2); with
#' zero-inflation \eqn{\sqrt{(1 - p)(v + p \mu^2)}} for the conditional
#' mean \eqn{\mu} and variance \eqn{v}. Deviance residuals are
#' \eqn{sign(y - \mu)} times the square root of the observation's share of
#' the family's deviance (as for \code{glm} fits; nbinom2 at the estimated
#' \eqn{\phi}); working residuals are \eqn{(y - \mu) / (d\mu/d\eta)}.
#' Neither is defined for zero-inflated fits.
#' Dirichlet-multinomial fits have none of these methods.
#'
#' @param object a \code{"tessivorn"} fit.
#' @param newdata a data frame; \code{NULL} for the data of the fit.
#' @param type \code{"link"}, \code{"response"}, \code{"conditional"},
#'   \code{"zprob"} or \code{"disp"}; for \code{residuals()}, \code{"response"},
#'   \code{"pearson"}, \code{"deviance"} or \code{"working"}.
#' @param re.form \code{NULL} (all random effects), \code{NA} / \code{~0}
#'   (none), or a formula of some of the fit's random-effect terms, written
#'   as in the model formula (\code{~ (1 | herd)}).
#' @param se.fit also return standard errors of the fixed part.
#' @param allow.new.levels predict unknown levels and nodes with a random
#'   effect of 0 instead of an error.
#' @param ... not used.
#' @return \code{predict()}: a named vector, or with \code{se.fit} a list
#'   with \code{fit} and \code{se.fit}. \code{fitted()}, \code{residuals()}:
#'   a named vector, one value per row of the model frame.
#' @examples
#' \donttest{
#' set.seed(1)
#' d <- data.frame(g = factor(rep(1:10, each = 10)), x = rnorm(100))
#' d$y <- rpois(100, exp(0.5 + 0.3 * d$x + rnorm(10, sd = 0.5)[d$g]))
#' fit <- tessivorn(y ~ x + (1 | g), data = d, family = poisson)
#' head(predict(fit, type = "response"))
#' new <- data.frame(x = 0, g = c("1", "new"))
#' predict(fit, new, allow.new.levels = TRUE)
#' predict(fit, new, re.form = NA, se.fit = TRUE)
#' head(residuals(fit, type = "pearson"))
#' }
#' @name predict.tessivorn
NULL

#' @rdname predict.tessivorn
#' @export
predict.tessivorn <- function(object, newdata = NULL,
                              type = c("link", "response", "conditional", "zprob", "disp"),
                              re.form = NULL, se.fit = FALSE, allow.new.levels = FALSE,
                              ...) {
  type <- match.arg(type)
  refuse_without_predictions(object, "predict()")
  if (!type %in% object$family_info$predict_types)
    stop(sprintf("predict(type = \"%s\") is not available for %s fits; types: %s", type,
                 object$family_info$name,
                 paste(object$family_info$predict_types, collapse = ", ")), call. = FALSE)
  keep <- re_form_terms(object, re.form)
  if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit))
    stop("se.fit must be TRUE or FALSE", call. = FALSE)
  if (!is.null(newdata) && !is.data.frame(newdata)) newdata <- as.data.frame(newdata)
  if (type == "disp") return(predict_dispersion(object, newdata, se.fit))
  if (is.null(newdata)) {
    X <- object$X
    offset <- if (is.null(object$offset)) numeric(nrow(X)) else object$offset
    random <- random_part_fit(object, keep)
    row_names <- rownames(object$frame)
  } else {
    fixed <- fixed_part_newdata(object, newdata)
    X <- fixed$X
    offset <- fixed$offset
    random <- random_part_newdata(object, newdata, allow.new.levels, keep)
    row_names <- rownames(newdata)
  }
  eta <- as.vector(X %*% object$beta) + offset + random
  zi <- if (is_zero_inflated(object)) zi_linear_predictor(object, newdata)
  p <- if (is.null(zi)) numeric(length(eta)) else stats::plogis(zi$eta)
  mu <- if (type != "link") object$family$linkinv(eta)
  fit <- switch(type, link = eta, conditional = mu, response = (1 - p) * mu, zprob = p)
  names(fit) <- row_names
  if (!se.fit) return(fit)
  # delta method: G holds the derivatives of fit in the coefficients of the mean
  d_cond <- switch(type, link = 1, conditional = object$family$mu.eta(eta),
                   response = (1 - p) * object$family$mu.eta(eta), zprob = 0)
  G <- X * d_cond
  if (!is.null(zi))
    G <- cbind(G, zi$X * switch(type, link = 0, conditional = 0,
                                response = -p * (1 - p) * mu, zprob = p * (1 - p)))
  se <- sqrt(rowSums((G %*% mean_vcov(object)) * G))
  names(se) <- row_names
  list(fit = fit, se.fit = se)
}

# predict(type = "disp"): the dispersion of each row, with standard errors
# by the delta method on its log.
predict_dispersion <- function(object, newdata, se.fit) {
  row_names <- if (is.null(newdata)) rownames(object$frame) else rownames(newdata)
  d <- dispersion_prediction(object, newdata, length(row_names))
  fit <- stats::setNames(d$fit, row_names)
  if (!se.fit) return(fit)
  se <- fit * sqrt(rowSums((d$X %*% d$vcov) * d$X))
  list(fit = fit, se.fit = stats::setNames(se, row_names))
}

#' @rdname predict.tessivorn
#' @export
fitted.tessivorn <- function(object, ...) {
  predict.tessivorn(object, type = "response")
}

#' @rdname predict.tessivorn
#' @export
residuals.tessivorn <- function(object, type = c("response", "pearson", "deviance", "working"),
                                ...) {
  type <- match.arg(type)
  refuse_without_predictions(object, "residuals()")
  mu <- fitted.tessivorn(object)
  obs <- observed_response(object)
  res <- obs$y - mu
  switch(type,
    response = res,
    pearson = res / response_sd(object, mu, obs$trials),
    deviance = deviance_residuals(object, obs, mu),
    working = {
      refuse_residual_type(object, "working", is_zero_inflated(object))
      res / object$family$mu.eta(predict.tessivorn(object))
    })
}

# sign(y - mu) times the square root of the observation's contribution to
# the family's deviance (glm's deviance residuals).
deviance_residuals <- function(object, obs, mu) {
  deviance <- object$family_info$deviance
  refuse_residual_type(object, "deviance", is_zero_inflated(object) || is.null(deviance))
  y <- obs$y
  sign(y - mu) * sqrt(pmax(deviance(y, mu, object, obs$trials), 0))
}

refuse_residual_type <- function(object, type, refused) {
  if (refused)
    stop(sprintf("%s residuals are not available for %s%s fits", type,
                 if (is_zero_inflated(object)) "zero-inflated " else "",
                 object$family_info$name), call. = FALSE)
}

# Families whose records give no predict types have no predictions,
# residuals or simulations.
refuse_without_predictions <- function(object, what) {
  if (!length(object$family_info$predict_types))
    stop(sprintf("%s is not available for %s fits", what, object$family_info$name),
         call. = FALSE)
}


# TRUE for re.form = NULL (all random effects), FALSE for NA or ~0.
use_random_effects <- function(re.form) {
  if (is.null(re.form)) return(TRUE)
  if (length(re.form) == 1L && !is.language(re.form) && is.na(re.form)) return(FALSE)
  if (inherits(re.form, "formula") && length(re.form) == 2L &&
      isTRUE(re.form[[2L]] == 0))
    return(FALSE)
  stop("re.form must be NULL (all random effects) or NA or ~0 (none)", call. = FALSE)
}

# Random part of the linear predictor on the rows of the fit, summed over
# the terms selected by `keep`.
random_part_fit <- function(object, keep = rep(TRUE, length(object$re_terms))) {
  check_re_terms_match(object)
  eta <- numeric(nrow(object$X))
  coefs <- term_coefficients(object)
  for (k in which(keep)) eta <- eta + as.vector(object$re_terms[[k]]$Z %*% coefs[[k]])
  eta
}

# The conditional modes of the random-effect coefficients, split by term.
term_coefficients <- function(object) {
  lapply(object$layout$terms, function(at) object$gamma[at$b])
}

# The response on the scale of fitted(): proportions for binomial, with the
# numbers of trials.
observed_response <- function(object) object$family_info$observed(object)

# Standard deviation of the response at mean mu; with zero-inflation from
# the conditional mean and the zero-inflation probability.
response_sd <- function(object, mu, trials) {
  if (is_zero_inflated(object)) {
    mu_c <- predict.tessivorn(object, type = "conditional")
    p <- predict.tessivorn(object, type = "zprob")
    return(sqrt((1 - p) * (count_sd(object, mu_c, trials)^2 + p * mu_c^2)))
  }
  count_sd(object, mu, trials)
}

# Standard deviation of the family's distribution at mean mu.
count_sd <- function(object, mu, trials) object$family_info$response_sd(mu, object, trials)

# A fit whose re_terms were edited (removed, replaced) no longer describes
# its random effects: every result built from them would silently leave
# effects out or misplace them.
check_re_terms_match <- function(object) {
  if (!is.list(object$re_terms) || length(object$re_terms) != length(object$layout$terms))
    stop(sprintf("the fit's random-effect terms (re_terms: %d) do not match its layout (%d terms): the object was edited; refit the model instead",
                 length(object$re_terms), length(object$layout$terms)), call. = FALSE)
}
