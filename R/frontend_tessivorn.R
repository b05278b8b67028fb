# tessivorn(): formula -> model frame -> fixed design and random-effect
# terms -> packs -> Laplace fit -> "tessivorn" object.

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
#' @param weights,offset,subset,na.action as in \code{\link[stats]{glm}}.
#' @param priors \code{NULL} (maximum likelihood) or a list of formulas
#'   \code{sd(g) ~ exp_prior(rate)} (all standard deviations of grouping
#'   variable \code{g}), \code{sd("g.x") ~ exp_prior(rate)} (one standard
#'   deviation by name) or \code{sigma ~ exp_prior(rate)} (gaussian residual
#'   standard deviation): exponential priors on standard deviations;
#'   \code{sd(<term>) ~ pc_prior(s0, p)} and \code{range(<term>) ~
#'   pc_prior(r0, p)}: penalised-complexity priors \eqn{P(sd > s0) = p}
#'   and, for \code{\link{spde}()} fields, \eqn{P(range < r0) = p}.
#' @param control \code{\link{tessivorn_control}()}.
#' @param contrasts the \code{contrasts.arg} of
#'   \code{\link[stats]{model.matrix}}.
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
tessivorn <- function(formula, data = NULL, family = gaussian(), ziformula = ~0, weights,
                      offset, subset, na.action, priors = NULL,
                      control = tessivorn_control(), contrasts = NULL) {
  call <- match.call()
  if (!inherits(control, "tessivorn_control")) {
    if (!is.list(control)) stop("control must be tessivorn_control()", call. = FALSE)
    control <- do.call(tessivorn_control, control)
  }
  family <- resolve_family(family, parent.frame())
  parsed <- parse_model_formula(formula)
  env <- environment(formula)
  zi_terms <- parse_zi_formula(ziformula, family)
  parsed$frame <- zi_frame_formula(parsed$frame, zi_terms)

  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("data", "subset", "weights", "na.action", "offset"), names(mf), 0L))]
  mf$formula <- parsed$frame
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  frame <- tryCatch(eval(mf, parent.frame()), error = function(e)
    stop(sprintf("cannot build the model frame from formula and data: %s",
                 conditionMessage(e)), call. = FALSE))
  if (nrow(frame) == 0L) stop("no observations left in the model frame", call. = FALSE)

  y <- stats::model.response(frame)
  weights <- stats::model.weights(frame)
  offset <- stats::model.offset(frame)
  resp <- family_response(family, y, weights)
  is_dm <- family$name == "dirichlet_multinomial"
  if (is_dm && !is.null(offset))
    stop("offsets are not supported for the dirichlet_multinomial family", call. = FALSE)

  fixed_terms <- stats::terms(parsed$fixed)
  X <- stats::model.matrix(fixed_terms, frame, contrasts.arg = contrasts)
  used_contrasts <- attr(X, "contrasts")
  all_columns <- colnames(X)
  X <- drop_aliased_columns(X)
  scaled <- scale_design(X)
  terms <- build_re_terms(parsed$random, frame, env)
  shards <- observation_shards(shard_design(terms, nrow(frame)), control$threads)

  start <- start_values(family, resp, scaled$X, offset)
  zi <- if (!is.null(zi_terms)) zi_design(zi_terms, frame, contrasts)
  if (!is.null(zi))
    start$zi <- zi_start(zi, resp$y, exp(drop(scaled$X %*% start$beta) + (offset %||% 0)),
                         family, exp(-2 * start$theta[1L]))
  design <- list(X = scaled$X, M = scaled$M, terms = terms)
  if (is_dm) {
    design <- category_model(design, resp$categories)
    start$beta <- numeric(ncol(design$X))
  }
  Xs <- design$X
  M <- design$M
  fixed_names <- colnames(Xs)
  fit_terms <- design$terms
  sd_names <- unlist(lapply(fit_terms, `[[`, "sd_names"))
  sd_grpvars <- unlist(lapply(fit_terms, function(t) rep(t$grpvar, length(t$sd_names))))
  hyper <- hyper_layout(fit_terms)
  start$theta <- c(start$theta, rep(if (family$name == "gaussian") start$theta[1L] - log(2)
                                    else log(0.5), length(sd_names)), hyper$start)
  priors <- parse_priors(priors, sd_names, sd_grpvars, family, fit_terms)

  md <- model_data(family, resp, Xs, offset, fit_terms, shards, priors, control$threads,
                   Xzi = zi$Xs)
  pack <- build_model_pack(md)
  full_start <- c(start$beta, if (!is.null(zi)) start$zi, if (!is.null(md$offset_index)) 1,
                  start$theta)
  free <- setdiff(seq_along(full_start), md$offset_index)
  # the extra hyper-parameters end the parameter vector
  unbounded <- rep(Inf, length(full_start) - length(hyper$start))
  bounds <- list(lower = c(-unbounded, hyper$lower), upper = c(unbounded, hyper$upper))
  fit <- fit_laplace(pack, free_coordinates(full_start, free), control, bounds = bounds)

  scale_factor <- if (md$n_scale) family$to_internal else NULL
  theta_names <- c(if (md$n_scale) paste0("log(", family$scale, ")"),
                   sprintf("log(sd %s)", sd_names), hyper$names)
  # the estimates are filled in by with_estimates(), in these places
  object <- list(
    call = call, formula = formula, family = family$family, frame = frame, X = X,
    fixed_terms = fixed_terms, xlevels = stats::.getXlevels(fixed_terms, frame),
    contrasts = used_contrasts, aliased = setdiff(all_columns, colnames(X)),
    offset = offset, weights = weights, y = y, re_terms = fit_terms,
    beta = stats::setNames(numeric(ncol(Xs)), fixed_names),
    theta = stats::setNames(numeric(length(theta_names)), theta_names),
    sd = stats::setNames(numeric(length(sd_names)), sd_names),
    scale = NULL, hyper = stats::setNames(numeric(length(hyper$names)), hyper$names),
    gamma = NULL, effects = NULL, log_lik = NULL, log_posterior = NULL,
    zi = if (!is.null(zi)) zi[c("terms", "X", "contrasts", "xlevels")],
    vcov_full = NULL,
    df = ncol(Xs) + (if (is.null(zi)) 0L else ncol(zi$Xs)) + length(theta_names),
    nobs = nrow(frame), par = NULL, fixed_map = M, zi_map = if (!is.null(zi)) zi$M,
    theta_factor = c(1 / scale_factor, rep(1, length(sd_names) + length(hyper$names))),
    priors = priors, bounds = bounds, gradient = NULL, inner_status = NULL, optimizer = NULL,
    evaluations = NULL, control = control, model_data = md,
    family_info = family[c("name", "scale", "to_internal")], parsed = parsed,
    pack_cache = NULL)
  with_estimates(object, fit, pack, resp$constant)
}

# Covariance of the reported parameters from the Hessian of the log
# likelihood in the internal parameters: J (-H)^-1 J'.
reported_vcov <- function(H, J, names) {
  V <- tryCatch(solve(-H), error = function(e) matrix(NA_real_, nrow(H), ncol(H)))
  V <- J %*% V %*% t(J)
  dimnames(V) <- list(names, names)
  V
}

warn_fit <- function(fit, vcov_full, control) {
  g <- max(abs(fit$gradient))
  if (!is.finite(g) || g > control$grad_tol)
    warning(sprintf("the outer optimisation may not have converged: largest absolute gradient component %.3g (grad_tol %.3g)",
                    g, control$grad_tol), call. = FALSE)
  if (!is_negative_definite(fit$hessian))
    warning("the Hessian of the log likelihood is not negative definite at the estimate: standard errors are unreliable (a variance may be near zero)",
            call. = FALSE)
  # inner_opt() accepts a collapsed trust region at a located optimum
  if (!isTRUE(fit$inner_converged))
    warning(sprintf("the inner optimisation over the random effects did not converge at the estimate: %s",
                    fit$inner_status), call. = FALSE)
}
