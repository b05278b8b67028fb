# Families of tessivorn(): the family objects this package adds, one record
# per family with everything the front end knows about it, and the
# resolution of any family object (ours, stats' or glmmTMB's) by its $family
# and $link names to its record.

#' Families for tessivorn()
#'
#' \code{nbinom2()}: negative binomial with log link and variance
#' \eqn{\mu + \mu^2/\phi}; \code{sigma()} of a fit reports \eqn{\phi}.
#' \code{dirichlet_multinomial()}: Dirichlet-multinomial counts of several
#' categories (a matrix response, one column per category) with category
#' probabilities the softmax of the linear predictors, the first category
#' being the reference (linear predictor 0), and overdispersion \eqn{\phi}
#' (the inverse of the Dirichlet concentration); every fixed and random
#' effect is estimated separately for each non-reference category.
#'
#' @param link the link; only the default is supported.
#' @return An object of class \code{"family"}.
#' @examples
#' nbinom2()$variance(2, 4)
#' @name tessivorn_families
NULL

#' @rdname tessivorn_families
#' @export
nbinom2 <- function(link = "log") {
  link <- check_family_link("nbinom2", link, "log")
  lk <- stats::make.link(link)
  structure(list(family = "nbinom2", link = link, linkfun = lk$linkfun,
                 linkinv = lk$linkinv, mu.eta = lk$mu.eta, valideta = lk$valideta,
                 variance = function(mu, phi) mu + mu^2 / phi),
            class = "family")
}

#' @rdname tessivorn_families
#' @export
dirichlet_multinomial <- function(link = "logit") {
  link <- check_family_link("dirichlet_multinomial", link, "logit")
  structure(list(family = "dirichlet_multinomial", link = link,
                 linkfun = function(p) log(p / p[1L]),
                 linkinv = function(eta) exp(eta - max(eta)) / sum(exp(eta - max(eta)))),
            class = "family")
}

#' The family's own parameters of a fit
#'
#' The parameters of a family beside its mean and dispersion, as glmmTMB's
#' \code{family_params()}: the power of \code{tweedie()} (\code{"Tweedie
#' power"}) and the degrees of freedom of \code{student_t()}
#' (\code{"Student-t df"}). They are estimated on the scale of the
#' parameter block \code{psi} of \code{start} and \code{map}
#' (\eqn{logit(p - 1)} and \eqn{log(df)}): \code{start = list(psi =
#' log(3)), map = list(psi = factor(NA))} fixes the degrees of freedom at 3.
#' @param object a \code{"tessivorn"} fit.
#' @param ... not used.
#' @return A named numeric vector, empty for a family without such a
#'   parameter.
#' @examples
#' \donttest{
#' set.seed(1)
#' d <- data.frame(g = factor(rep(1:10, each = 20)), x = rnorm(200))
#' d$y <- 1 + d$x + rnorm(10)[d$g] + rt(200, df = 4)
#' fit <- tessivorn(y ~ x + (1 | g), data = d, family = student_t())
#' family_params(fit)
#' }
#' @export
family_params <- function(object, ...) UseMethod("family_params")

#' @rdname family_params
#' @export
family_params.tessivorn <- function(object, ...) object$family_params %||% numeric()

check_family_link <- function(family, link, supported) {
  if (is.function(link) || is.name(link)) link <- deparse1(substitute(link))
  if (!is.character(link) || length(link) != 1L || !link %in% supported)
    stop(sprintf("family %s supports only the %s link, not %s", family,
                 paste(supported, collapse = ", "), paste(format(link), collapse = " ")),
         call. = FALSE)
  link
}

# One family's record. A new family is one record here and one compiled
# density. Fields:
#   name          the family's $family name.
#   density       the compiled observation density per link: a character
#                 vector named by link, the first link the default.
#   extra         the compiled parameter density with the terms in the
#                 dispersion alone that `density` leaves out, or NULL.
#   zi_density    the compiled zero-inflated density (units of two stacked
#                 rows: count, zero-inflation), or NULL when the family has
#                 no zero-inflated form.
#   disp_density  the compiled density taking the log dispersion from a
#                 linear predictor of its own: units of stacked rows (mean,
#                 an optional zero-inflation row, log dispersion), or NULL
#                 when dispformula is unavailable.
#   dispersion_row TRUE when the family's dispersion is always such a
#                 predictor (dispformula ~1 is its intercept), as glmmTMB's
#                 betadisp; FALSE when ~1 is the hyper-parameter L of
#                 `density`.
#   support       support_rule() of the responses the family's density
#                 takes, beyond those of its response kind (whole counts,
#                 finite numbers), or NULL; zeros are in the support of a
#                 model with zero-inflation (or a hurdle).
#   response      the form of the response: "counts", "binomial",
#                 "continuous" or "categories" (a matrix of category counts;
#                 the model is repeated per non-reference category).
#   weights       what prior weights mean: "trials", "precision", "prior"
#                 (multiplying each unit's log density) or NULL
#                 (weights other than 1 are refused).
#   scale         the dispersion parameter's reported name ("sigma", "phi")
#                 or NULL; to_internal: the factor from its log to the
#                 library's log-sd parameter L; residual_sd: TRUE when it is
#                 a residual standard deviation (VarCorr's "Residual" row,
#                 the sigma prior).
#   start_glm     function(link) giving the stats family of the GLM whose
#                 coefficients start the fixed effects, or NULL (zeros).
#   start_scale   function(resp, glm_fit) giving L at the start (NULL
#                 glm_fit when there is none); NULL without a dispersion.
#   start_sd      function(L) giving the start of every random-effect log
#                 sd from the dispersion's start (NULL without one).
#   psi           the family's own shape parameter beside the dispersion
#                 (Tweedie power, Student-t degrees of freedom) from
#                 family_psi(), or NULL. It is the observation density's
#                 first hyper-parameter, the layout's block "psi".
#   zero_prob     function(mu, L): probability of a zero at mean mu, for
#                 the zero-inflation start; NULL without zero-inflation.
#   response_sd   function(mu, fit, trials): sd of the response at mean mu.
#   simulate      function(mu, fit): one response of the fit's form.
#   observed      function(fit): list(y, trials), the response on the
#                 scale of fitted().
#   deviance      function(y, mu, fit, trials): each observation's
#                 contribution to the deviance (glm's dev.resids), or NULL.
#   predict_types the types predict() gives ("disp" is added for a family
#                 with a dispersion); none for a family whose fits have no
#                 predict(), residuals() or simulate().
family_record <- function(name, density, response, extra = NULL, zi_density = NULL,
                          disp_density = NULL, dispersion_row = FALSE, support = NULL,
                          weights = NULL,
                          scale = NULL,
                          to_internal = NULL, residual_sd = FALSE, start_glm = NULL,
                          start_scale = NULL, start_sd = function(L) log(0.5), psi = NULL,
                          zero_prob = NULL, response_sd = NULL, simulate = NULL,
                          observed = function(fit) list(y = as.vector(fit$y), trials = NULL),
                          deviance = NULL,
                          predict_types = c("link", "response", "conditional", "zprob")) {
  stopifnot(is.character(density), length(names(density)) == length(density),
            response %in% c("counts", "binomial", "continuous", "categories"),
            is.null(scale) == is.null(to_internal), is.null(scale) == is.null(start_scale),
            is.null(psi) || dispersion_row)
  list(name = name, density = density, links = names(density), extra = extra,
       zi_density = zi_density, disp_density = disp_density,
       dispersion_row = dispersion_row && !is.null(disp_density), support = support,
       response = response,
       weights = weights, scale = scale, to_internal = to_internal,
       residual_sd = residual_sd, start_glm = start_glm, start_scale = start_scale,
       start_sd = start_sd, psi = psi, zero_prob = zero_prob, response_sd = response_sd,
       simulate = simulate, observed = observed, deviance = deviance,
       # a family with a dispersion predicts it
       predict_types = c(predict_types, if (!is.null(scale) && length(predict_types)) "disp"))
}

family_records <- function() {
  c(list(
    poisson = family_record(
      "poisson", c(log = "poisson_obs"), "counts", zi_density = "zi_poisson_obs",
      weights = "prior",
      start_glm = function(link) stats::poisson(link),
      zero_prob = function(mu, L) stats::dpois(0, mu),
      response_sd = function(mu, fit, trials) sqrt(mu),
      simulate = function(mu, fit) stats::rpois(length(mu), mu),
      deviance = function(y, mu, fit, trials) stats::poisson()$dev.resids(y, mu, 1)),
    binomial = family_record(
      "binomial", c(logit = "binomial_obs", probit = "binomial_probit_obs",
                    cloglog = "binomial_cloglog_obs"), "binomial", weights = "trials",
      start_glm = function(link) stats::binomial(link),
      response_sd = function(mu, fit, trials) sqrt(mu * (1 - mu) / trials),
      simulate = simulate_binomial, observed = observed_binomial,
      deviance = function(y, mu, fit, trials) stats::binomial()$dev.resids(y, mu, trials)),
    gaussian = family_record(
      "gaussian", c(identity = "gaussian_obs"), "continuous", extra = "gaussian_extra",
      weights = "precision", scale = "sigma", to_internal = 1, residual_sd = TRUE,
      start_glm = function(link) stats::gaussian(link),
      start_scale = function(resp, glm_fit) {
        res <- if (is.null(glm_fit)) resp$y - mean(resp$y)
          else (glm_fit$y - glm_fit$fitted.values) * sqrt(glm_fit$prior.weights)
        log(max(sqrt(mean(res^2)), 1e-4))
      },
      start_sd = function(L) L - log(2),
      response_sd = function(mu, fit, trials) gaussian_sd(fit),
      simulate = function(mu, fit) stats::rnorm(length(mu), mu, gaussian_sd(fit)),
      deviance = function(y, mu, fit, trials)
        (y - mu)^2 * (if (is.null(fit$weights)) 1 else fit$weights)),
    nbinom2 = family_record(
      "nbinom2", c(log = "nbinom_obs"), "counts", extra = "nbinom_extra",
      zi_density = "zi_nbinom_obs", disp_density = "nbinom2_obs", weights = "prior",
      scale = "phi", to_internal = -0.5,
      start_glm = function(link) stats::poisson(link),
      start_scale = function(resp, glm_fit) {
        mu <- if (is.null(glm_fit)) rep(mean(resp$y), length(resp$y)) else glm_fit$fitted.values
        excess <- sum((resp$y - mu)^2 - mu)
        phi <- if (excess > 0) sum(mu^2) / excess else 100
        -0.5 * log(min(max(phi, 0.01), 100))
      },
      zero_prob = function(mu, L) stats::dnbinom(0, size = exp(-2 * L), mu = mu),
      response_sd = function(mu, fit, trials) sqrt(mu + mu^2 / fit$scale),
      simulate = function(mu, fit) stats::rnbinom(length(mu), size = fit$scale, mu = mu),
      deviance = function(y, mu, fit, trials) {
        phi <- fit$scale
        2 * (ifelse(y > 0, y * log(y / mu), 0) - (y + phi) * log((y + phi) / (mu + phi)))
      }),
    dirichlet_multinomial = family_record(
      "dirichlet_multinomial", c(logit = "dirichlet_multinomial"), "categories",
      extra = "dirichlet_multinomial_extra", scale = "phi", to_internal = 0.5,
      start_scale = function(resp, glm_fit) 0.5 * log(0.1), predict_types = character())),
    dispersion_family_records())
}

# A family's shape parameter psi: `label` its name where it is reported
# (family_params(), vcov(full = TRUE)), `name` its name in the parameter
# layout, on the scale it is estimated, `start` its start on that scale, and
# `value` the function from that scale to the parameter itself.
family_psi <- function(label, name, start, value) {
  list(label = label, name = name, start = start, value = value)
}

# Gaussian standard deviation of each observation: sigma / sqrt(w) for
# precision weights w.
gaussian_sd <- function(fit) fit$scale / sqrt(if (is.null(fit$weights)) 1 else fit$weights)

# The binomial response on the scale of fitted(): proportions of successes.
observed_binomial <- function(fit) {
  b <- binomial_response(fit$y, fit$weights)
  list(y = b$successes / b$trials, trials = b$trials)
}

# A binomial response of the fit's form: cbind(successes, failures), a
# factor with the fit's levels, or proportions of the fit's trials.
simulate_binomial <- function(mu, fit) {
  y <- fit$y
  n <- length(mu)
  trials <- binomial_response(y, fit$weights)$trials
  if (is.matrix(y)) {
    s <- stats::rbinom(n, trials, mu)
    m <- cbind(s, trials - s)
    dimnames(m) <- list(NULL, colnames(y))
    return(m)
  }
  if (is.factor(y)) return(factor(levels(y)[stats::rbinom(n, 1, mu) + 1L], levels = levels(y)))
  stats::rbinom(n, trials, mu) / trials
}

# A family argument (function, name or family object) as its record, with
# the family object ($family) and the compiled density of its link.
resolve_family <- function(family, env) {
  if (is.character(family) && length(family) == 1L)
    family <- tryCatch(get(family, mode = "function", envir = env),
                       error = function(e) stop(sprintf(
                         "family \"%s\" is not a known family function", family),
                         call. = FALSE))
  # a function that is no family constructor gives the message below
  if (is.function(family)) family <- tryCatch(family(), error = function(e) NULL)
  if (!is.list(family) || !is.character(family$family) || !is.character(family$link))
    stop("family must be a family object with $family and $link (e.g. poisson(), nbinom2())",
         call. = FALSE)
  records <- family_records()
  supported <- paste(sprintf("%s (%s)", names(records), vapply(records, function(r)
    paste(r$links, collapse = ", "), "")), collapse = ", ")
  record <- records[[family$family]]
  if (is.null(record))
    stop(sprintf("family \"%s\" is not supported; supported families (links): %s",
                 family$family, supported), call. = FALSE)
  if (!family$link %in% record$links)
    stop(sprintf("family %s with link \"%s\" is not supported; supported families (links): %s",
                 family$family, family$link, supported), call. = FALSE)
  record$family <- family
  record$density <- record$density[[family$link]]
  record
}

# Families whose records give a compiled density for `field` (such as
# "zi_density"), for the errors that list them.
families_with <- function(field) {
  records <- family_records()
  names(records)[!vapply(records, function(r) is.null(r[[field]]), logical(1))]
}
