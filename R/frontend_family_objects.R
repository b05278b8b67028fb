# Family objects for the responses glmmTMB users model beyond the GLM
# families of stats: each names the family as glmmTMB does (so glmmTMB's own
# family objects select the same record) and carries its link functions and
# variance function.

#' More families for tessivorn()
#'
#' Families with a dispersion parameter, which \code{dispformula} may model
#' on the log scale (the name \code{sigma()} of a fit reports):
#' \describe{
#'   \item{\code{lognormal()}}{positive responses with mean \eqn{\mu} and
#'     standard deviation \eqn{\sigma} on the response scale.}
#'   \item{\code{beta_family()}}{proportions in (0, 1) with mean \eqn{\mu}
#'     and precision \eqn{\phi}: variance \eqn{\mu(1 - \mu)/(1 + \phi)}.}
#'   \item{\code{betabinomial()}}{successes of a number of trials with
#'     success probability drawn from a beta distribution of mean \eqn{\mu}
#'     and precision \eqn{\phi}.}
#'   \item{\code{tweedie()}}{non-negative responses with exact zeros:
#'     variance \eqn{\phi\mu^p}, with the power \eqn{1 < p < 2} estimated.}
#'   \item{\code{genpois()}}{generalised Poisson counts with variance
#'     \eqn{\phi\mu}, under-dispersed for \eqn{\phi < 1}.}
#'   \item{\code{nbinom1()}}{negative binomial counts with variance
#'     \eqn{\mu(1 + \phi)}.}
#'   \item{\code{truncated_nbinom2()}}{zero-truncated negative binomial
#'     counts (variance \eqn{\mu + \mu^2/\phi} before truncation).}
#'   \item{\code{student_t()}}{Student-t responses with location \eqn{\mu},
#'     scale \eqn{\sigma} and estimated degrees of freedom.}
#' }
#' \code{truncated_poisson()}: zero-truncated Poisson counts. With a
#' \code{ziformula} the truncated families are hurdle models: zeros have the
#' probability the zero-inflation model gives, and positive counts the
#' remaining probability spread as the truncated distribution.
#' \code{stats::Gamma(link = "log")} fits positive responses with mean
#' \eqn{\mu} and shape \eqn{1/\sigma^2}.
#'
#' The family objects of glmmTMB with the same names select the same
#' families (\code{glmmTMB::t_family()} is \code{student_t()}). The power
#' of \code{tweedie()} and the degrees of freedom of \code{student_t()} are
#' estimated as the parameter block \code{psi} (\eqn{logit(p - 1)} and
#' \eqn{log(df)}, as in glmmTMB), which \code{start} and \code{map} of
#' \code{\link{tessivorn}()} can set or hold; \code{\link{family_params}()}
#' reports them.
#' @param link the link; only the default is supported.
#' @return An object of class \code{"family"}.
#' @examples
#' beta_family()$variance(0.3, 10)
#' tweedie()$variance(2, 1.5, 1.6)
#' @name tessivorn_more_families
NULL

#' @rdname tessivorn_more_families
#' @export
lognormal <- function(link = "log") {
  dispersion_family("lognormal", check_family_link("lognormal", link, "log"),
                    function(mu, sigma) rep_len(sigma^2, length(mu)))
}

#' @rdname tessivorn_more_families
#' @export
beta_family <- function(link = "logit") {
  dispersion_family("beta", check_family_link("beta_family", link, "logit"),
                    function(mu, phi) mu * (1 - mu) / (1 + phi))
}

#' @rdname tessivorn_more_families
#' @export
betabinomial <- function(link = "logit") {
  dispersion_family("betabinomial", check_family_link("betabinomial", link, "logit"),
                    function(mu, phi, trials = 1)
                      mu * (1 - mu) * (1 + (trials - 1) / (phi + 1)) / trials)
}

#' @rdname tessivorn_more_families
#' @export
tweedie <- function(link = "log") {
  dispersion_family("tweedie", check_family_link("tweedie", link, "log"),
                    function(mu, phi, power) phi * mu^power)
}

#' @rdname tessivorn_more_families
#' @export
genpois <- function(link = "log") {
  dispersion_family("genpois", check_family_link("genpois", link, "log"),
                    function(mu, phi) mu * phi)
}

#' @rdname tessivorn_more_families
#' @export
nbinom1 <- function(link = "log") {
  dispersion_family("nbinom1", check_family_link("nbinom1", link, "log"),
                    function(mu, phi) mu * (1 + phi))
}

#' @rdname tessivorn_more_families
#' @export
truncated_poisson <- function(link = "log") {
  link <- check_family_link("truncated_poisson", link, "log")
  dispersion_family("truncated_poisson", link,
                    function(mu) truncated_variance(mu, mu + mu^2, stats::dpois(0, mu)))
}

#' @rdname tessivorn_more_families
#' @export
truncated_nbinom2 <- function(link = "log") {
  link <- check_family_link("truncated_nbinom2", link, "log")
  dispersion_family("truncated_nbinom2", link, function(mu, phi) {
    truncated_variance(mu, mu + mu^2 * (1 + 1 / phi), stats::dnbinom(0, size = phi, mu = mu))
  })
}

#' @rdname tessivorn_more_families
#' @export
student_t <- function(link = "identity") {
  dispersion_family("t", check_family_link("student_t", link, "identity"),
                    function(mu, sigma, df) rep_len(sigma^2 * df / (df - 2), length(mu)))
}

dispersion_family <- function(name, link, variance) {
  lk <- stats::make.link(link)
  structure(list(family = name, link = link, linkfun = lk$linkfun, linkinv = lk$linkinv,
                 mu.eta = lk$mu.eta, valideta = lk$valideta, variance = variance),
            class = "family")
}

# Variance of a count given that it is positive, from the untruncated mean,
# second moment and probability of zero.
truncated_variance <- function(mu, second_moment, p0) {
  second_moment / (1 - p0) - (mu / (1 - p0))^2
}
