# tessivorn(): the model structure (R/frontend_structure.R), then its fit:
# packs -> Laplace fit -> "tessivorn" object.

#' Fit a generalised linear mixed model by the Laplace approximation
#'
#' Fits a model with fixed effects and Gaussian random effects by maximising
#' the Laplace approximation of the marginal likelihood. The log likelihood
#' is complete (all normalising constants) and comparable with that of
#' \code{glmer()} or \code{glmmTMB()} on the same model.
#'
#' Random-effect terms: \code{(1 | g)} (random intercepts), crossed
#' \code{(1 | a) + (1 | b)}, nested \code{(1 | a/b)} (same as
#' \code{(1 | a) + (1 | a:b)}), and independent effects \code{(x || g)} with
#' one standard deviation per column of the left-hand side. glmmTMB's
#' covariance terms: \code{us(x | g)} (the same as \code{(x | g)}: one
#' standard deviation per column and a correlation for every pair),
#' \code{diag(x | g)} (the same as \code{(x || g)}, for factors too) and
#' \code{cs(x | g)} (compound symmetry: one standard deviation per column
#' and one correlation between every two columns of a level,
#' \eqn{\rho = plogis(h) (1 + a) - a} with \eqn{a = 1/(d - 1)} for
#' \eqn{d} columns, as glmmTMB's \code{cs()}); \code{ar1(factor(t) + 0 | g)}
#' is \code{ar1(t | g)}, one AR(1) series per level of \code{g};
#' \code{rw1(t | g)} and \code{rw2(t | g)} give one random walk per level
#' of \code{g} over its own times, with a common standard deviation. A formula
#' without random-effect terms fits the generalised linear model by maximum
#' likelihood. Terms that cannot be fitted (glmmTMB's \code{ou()},
#' \code{toep()}, \code{rr()}, ..., mgcv's \code{s()}) are named in an
#' error. Structured terms
#' \code{rw1(time)}, \code{rw2(time)}, \code{icar(region, graph)} and
#' \code{gmrf(index, Q, rank)} are built by \code{re_term_<name>()}: the first
#' argument is evaluated in the model frame, the others in the formula's
#' environment.
#'
#' Families: \code{poisson()} (log link), \code{binomial()} (logit; 0/1,
#' \code{cbind(successes, failures)} or proportions with the numbers of
#' trials as \code{weights}), \code{gaussian()} (identity, maximum
#' likelihood; \code{weights} are precision weights), \code{\link{nbinom2}()}
#' (log; glmmTMB's \code{nbinom2()} works too) and
#' \code{\link{dirichlet_multinomial}()} (a matrix of category counts).
#'
#' Zero-inflation (\code{poisson()} and \code{nbinom2()}): with
#' \code{ziformula = ~ z}, each count is a structural zero with probability
#' \eqn{p}, \eqn{logit(p) = z'\beta_{zi}}, and otherwise a draw from the
#' family's distribution with mean \eqn{\mu}: \eqn{P(0) = p + (1 - p) f(0)},
#' \eqn{P(y) = (1 - p) f(y)} for \eqn{y > 0}, as in glmmTMB. The
#' zero-inflation model has fixed effects only (random-effect terms in
#' \code{ziformula} are an error); its variables pass through \code{subset}
#' and \code{na.action} with the others. \code{fixef()} of a zero-inflated fit
#' is \code{list(cond = , zi = )} (a vector otherwise); \code{vcov()},
#' \code{confint()} and \code{summary()} include the zero-inflation
#' coefficients, named \code{"zi~<column>"} in \code{vcov()} and
#' \code{confint()}.
#'
#' The model is first built as a model structure (as \code{lme4::lFormula()}
#' and glmmTMB's \code{doFit = FALSE} do): \code{fit = FALSE} returns it,
#' an object of class \code{"tessivorn_structure"} whose print shows the
#' parameters by block with their start values. The blocks have glmmTMB's
#' names: \code{beta} (fixed effects), \code{betazi} (zero-inflation
#' coefficients), \code{betadisp} (the log dispersion, \eqn{\log\sigma} or
#' \eqn{\log\phi}, or the coefficients of \code{dispformula}),
#' \code{psi} (the Tweedie power as \eqn{logit(p - 1)} and the t degrees of
#' freedom as \eqn{\log(df)}), \code{theta} (log standard deviations of the
#' random effects) and
#' \code{hyper} (the other parameters of correlated and structured terms, on
#' the scale \code{confint()} reports). \code{start = list(beta = ,
#' theta = , ...)} gives start values by block on that scale;
#' \code{map = list(theta = factor(NA), beta = factor(c(1, 2, 2)))} holds a
#' parameter at its start value (\code{NA}) or makes parameters with the
#' same level share one value, as in glmmTMB. Parameters held fixed are
#' left out of the search: their variances are \code{NA} and they do not
#' count in the degrees of freedom.
#'
#' The non-intercept columns of the fixed design are centred and scaled
#' internally; estimates and covariances are reported for the columns as
#' given. Aliased columns are dropped with a message.
#'
#' @param formula a two-sided formula with fixed effects, \code{offset()}
#'   terms and random-effect terms (none for a generalised linear model).
#' @param data a data frame (variables not found there are taken from the
#'   formula's environment).
#' @param family a family object, function or name (see Details).
#' @param ziformula a one-sided formula of fixed effects for the logit of the
#'   zero-inflation probability; \code{~0} (the default) for none.
#' @param dispformula a one-sided formula of fixed effects for the log of
#'   the dispersion parameter, for families whose record has a density for
#'   it; \code{~1} (the default) is one dispersion parameter.
#' @param weights,offset,subset,na.action as in \code{\link[stats]{glm}}.
#' @param priors \code{NULL} (maximum likelihood) or a list of formulas
#'   \code{sd(g) ~ exp_prior(rate)} (all standard deviations of grouping
#'   variable \code{g}), \code{sd("g.x") ~ exp_prior(rate)} (one standard
#'   deviation by name) or \code{sigma ~ exp_prior(rate)} (gaussian residual
#'   standard deviation): exponential priors on standard deviations;
#'   \code{sd(<term>) ~ pc_prior(s0, p)} and \code{range(<term>) ~
#'   pc_prior(r0, p)}: penalised-complexity priors \eqn{P(sd > s0) = p}
#'   and, for \code{\link{spde}()} fields, \eqn{P(range < r0) = p}.
#' @param start \code{NULL} or a named list of start values by parameter
#'   block (see Details).
#' @param map \code{NULL} or a named list of factors by parameter block:
#'   \code{NA} holds a parameter at its start, equal levels share a value.
#' @param control \code{\link{tessivorn_control}()}.
#' @param contrasts the \code{contrasts.arg} of
#'   \code{\link[stats]{model.matrix}}.
#' @param fit \code{FALSE} returns the model structure without fitting.
#' @return An object of class \code{"tessivorn"}; its fields are described
#'   in \file{R/frontend_object.R}. Methods: \code{print}, \code{summary},
#'   \code{logLik}, \code{nobs}, \code{coef}, \code{fixef}, \code{ranef},
#'   \code{VarCorr}, \code{sigma}, \code{vcov}, \code{confint}, \code{family},
#'   \code{formula}, \code{model.frame}; \code{\link{model_pack}()} gives the
#'   low-level pack.
#' @examples
#' \donttest{
#' set.seed(1)
#' d <- data.frame(g = factor(rep(1:20, each = 10)), x = rnorm(200))
#' d$y <- rpois(200, exp(0.5 + 0.3 * d$x + rnorm(20, sd = 0.5)[d$g]))
#' fit <- tessivorn(y ~ x + (1 | g), data = d, family = poisson)
#' summary(fit)
#' # a share of structural zeros that grows with x
#' d$z <- ifelse(runif(200) < plogis(-1 + d$x), 0, d$y)
#' fit_zi <- tessivorn(z ~ x + (1 | g), ziformula = ~ x, data = d, family = poisson)
#' fixef(fit_zi)
#' }
#' @export
tessivorn <- function(formula, data = NULL, family = gaussian(), ziformula = ~0,
                      dispformula = ~1, weights, offset, subset, na.action, priors = NULL,
                      start = NULL, map = NULL, control = tessivorn_control(),
                      contrasts = NULL, fit = TRUE) {
  call <- match.call()
  fit <- check_flag(fit, "fit", sys.call())
  model <- model_structure(call, parent.frame(), formula, family, ziformula, dispformula, priors,
                     start, map, as_tessivorn_control(control), contrasts)
  if (!fit) return(model)
  fit_model_structure(model)
}

as_tessivorn_control <- function(control) {
  if (inherits(control, "tessivorn_control")) return(control)
  if (!is.list(control)) stop("control must be tessivorn_control()", call. = FALSE)
  do.call(tessivorn_control, control)
}

# The fit of a model structure: its packs, the Laplace fit in the free
# coordinates of its layout, and the "tessivorn" object.
fit_model_structure <- function(model) {
  began <- proc.time()[["elapsed"]]
  coords <- layout_coordinates(model$layout, model$mapped, model$start)
  # before the packs, whose recording grows with the parameters
  refuse_more_parameters_than_observations(length(coords$start), model$nobs)
  pack <- build_model_pack(model$model_data)
  fit <- fit_laplace(pack, coords, model$control, bounds = model$bounds)
  fitted <- proc.time()[["elapsed"]]
  object <- with_estimates(unclass(model), fit, pack, model$constant)
  # what came before the search (packs, first evaluation), the search, and
  # everything after it, the estimates included
  seconds <- fit$outer$seconds
  if (!is.null(seconds)) {
    after <- seconds[["after"]] + proc.time()[["elapsed"]] - fitted
    object$optimizer$seconds <- c(setup = fitted - began - seconds[["search"]] - seconds[["after"]],
                                  search = seconds[["search"]], after = after)
  }
  object
}
