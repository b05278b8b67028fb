# Families of tessivorn(): the family objects this package adds, and the
# resolution of any family object (ours, stats' or glmmTMB's) by its $family
# and $link names to the densities of the low-level API.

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

check_family_link <- function(family, link, supported) {
  if (is.function(link) || is.name(link)) link <- deparse1(substitute(link))
  if (!is.character(link) || length(link) != 1L || link != supported)
    stop(sprintf("family %s supports only the %s link, not %s", family, supported,
                 paste(format(link), collapse = " ")), call. = FALSE)
  link
}

# family name, link, densities (zi_density: with zero-inflation, complete
# without a parameter density), and the scale hyper-parameter: its name and
# the factor from the log of the reported scale to the library's log-sd
# parameter L (gaussian: log sigma; nbinom2: size phi = exp(-2 L);
# Dirichlet-multinomial: phi = exp(2 L)).
supported_families <- list(
  poisson = list(link = "log", density = "poisson_obs", extra = NULL, scale = NULL,
                 zi_density = "zi_poisson_obs"),
  binomial = list(link = "logit", density = "binomial_obs", extra = NULL, scale = NULL),
  gaussian = list(link = "identity", density = "gaussian_obs", extra = "gaussian_extra",
                  scale = "sigma", to_internal = 1),
  nbinom2 = list(link = "log", density = "nbinom_obs", extra = "nbinom_extra",
                 scale = "phi", to_internal = -0.5, zi_density = "zi_nbinom_obs"),
  dirichlet_multinomial = list(link = "logit", density = "dirichlet_multinomial",
                               extra = "dirichlet_multinomial_extra", scale = "phi",
                               to_internal = 0.5))

# A family argument (function, name or family object) as the family object
# and its entry of supported_families.
resolve_family <- function(family, env) {
  if (is.character(family) && length(family) == 1L)
    family <- tryCatch(get(family, mode = "function", envir = env),
                       error = function(e) stop(sprintf(
                         "family \"%s\" is not a known family function", family),
                         call. = FALSE))
  if (is.function(family)) family <- family()
  if (!is.list(family) || !is.character(family$family) || !is.character(family$link))
    stop("family must be a family object with $family and $link (e.g. poisson(), nbinom2())",
         call. = FALSE)
  supported <- paste(sprintf("%s (%s)", names(supported_families),
                             vapply(supported_families, `[[`, "", "link")), collapse = ", ")
  entry <- supported_families[[family$family]]
  if (is.null(entry))
    stop(sprintf("family \"%s\" is not supported; supported families (links): %s",
                 family$family, supported), call. = FALSE)
  if (!identical(family$link, entry$link))
    stop(sprintf("family %s with link \"%s\" is not supported; supported families (links): %s",
                 family$family, family$link, supported), call. = FALSE)
  c(list(name = family$family, family = family), entry)
}
