# insight and performance support: the methods insight needs to see a
# tessivorn fit as a mixed model (its formula split into fixed, random and
# zero-inflation parts; parameters; covariance; variance components;
# predictions at the population level), registered on insight's and
# performance's generics when those are loaded. Variance components and
# predictions go through insight's methods for lme4 fits, which read the
# fit through lme4's generics (fixef, VarCorr, ranef, getME) and predict().

#' insight, performance and ggeffects support for tessivorn fits
#'
#' With insight installed, its functions recognise a tessivorn fit as a
#' mixed model: \code{find_formula()} splits the formula into the
#' conditional fixed part, the random-effect terms \code{(lhs | g)} (terms
#' \code{(lhs || g)} as one term per column, as lme4 does) and the
#' zero-inflation formula; \code{get_parameters()}, \code{find_parameters()}
#' and \code{get_varcov()} give the fixed effects and their covariance;
#' \code{get_variance()} the variance components of Nakagawa's R2
#' (through insight's method for lme4 fits); \code{get_predicted()}
#' predictions with confidence intervals from the standard errors of the
#' fixed effects (on the link scale, mapped to the mean). So \code{performance::r2()},
#' \code{icc()}, \code{check_overdispersion()}, \code{check_singularity()}
#' and \code{check_collinearity()}, and \code{ggeffects::ggpredict()}
#' (predictions at the population level, random effects at zero) work on
#' tessivorn fits. Structured terms (\code{rw1()}, \code{icar()}, ...) are
#' not random-effect terms for insight.
#'
#' @param x,model a \code{"tessivorn"} fit.
#' @param data new data (default the data of the fit).
#' @param predict \code{"expectation"} (the mean) or \code{"link"}.
#' @param ci the level of the confidence intervals.
#' @param include_random \code{TRUE} to include the random effects
#'   (conditional modes); by default predictions are at the population
#'   level, as \code{ggeffects::ggpredict()} gives them for glmmTMB fits.
#' @param effects,component which parameters (insight's arguments).
#' @param tolerance variances below this count as zero.
#' @param verbose print messages (performance's argument).
#' @param ... passed on.
#' @return See the functions of insight and performance of the same name.
#' @name tessivorn_insight
NULL

insight_methods <- function() {
  list(insight = list(find_formula = find_formula.tessivorn, model_info = model_info.tessivorn,
                      get_parameters = get_parameters.tessivorn,
                      find_parameters = find_parameters.tessivorn,
                      get_varcov = get_varcov.tessivorn,
                      get_variance = get_variance.tessivorn,
                      get_predicted = get_predicted.tessivorn),
       performance = list(r2 = r2.tessivorn, check_singularity = check_singularity.tessivorn,
                          check_overdispersion = check_overdispersion.tessivorn))
}

#' @rdname tessivorn_insight
find_formula.tessivorn <- function(x, verbose = TRUE, ...) {
  parts <- list(conditional = x$parsed$fixed, random = insight_random_formulas(x))
  if (length(parts$random) == 1L) parts$random <- parts$random[[1L]]
  if (!length(parts$random)) parts$random <- NULL
  if (is_zero_inflated(x)) parts$zero_inflated <- stats::formula(x$zi$terms)
  structure(parts, class = c("insight_formula", "list"))
}

# One formula ~ lhs | g per (lhs | g) term; (a + b || g) as ~ 1 | g, ~ 0 + a | g
# and ~ 0 + b | g.
insight_random_formulas <- function(x) {
  env <- environment(x$formula)
  bars <- Filter(function(r) r$kind == "bar", x$parsed$random)
  unlist(lapply(bars, function(r) {
    g <- r$expr[[length(r$expr)]][[3L]]
    lhs <- if (r$covariance != "diag") list(r$lhs) else {
      tt <- stats::terms(stats::as.formula(call("~", r$lhs), env = env))
      c(if (attr(tt, "intercept")) list(1),
        lapply(attr(tt, "term.labels"), function(l) call("+", 0, str2lang(l))))
    }
    lapply(lhs, function(l) stats::as.formula(call("~", call("|", l, g)), env = env))
  }), recursive = FALSE)
}

#' @rdname tessivorn_insight
find_parameters.tessivorn <- function(x, effects = c("all", "fixed", "random"),
                                      component = c("all", "conditional", "zi",
                                                    "zero_inflated"), ...) {
  effects <- match.arg(effects)
  component <- match.arg(component)
  out <- list(conditional = names(x$beta))
  if (is_zero_inflated(x)) out$zero_inflated <- names(x$zi$beta)
  if (effects != "fixed") out$random <- lapply(ranef.tessivorn(x), colnames)
  if (effects == "random") out <- out["random"]
  if (component == "conditional") out$zero_inflated <- NULL
  if (component %in% c("zi", "zero_inflated")) out$conditional <- NULL
  out[lengths(out) > 0L]
}

#' @rdname tessivorn_insight
get_parameters.tessivorn <- function(x, effects = c("fixed", "random"),
                                     component = c("all", "conditional", "zi",
                                                   "zero_inflated"), ...) {
  effects <- match.arg(effects)
  component <- match.arg(component)
  if (effects == "random") return(lapply(ranef.tessivorn(x), function(d)
    structure(d, condsd = NULL)))
  parts <- list(conditional = x$beta,
                zero_inflated = if (is_zero_inflated(x)) x$zi$beta)
  if (component == "conditional") parts$zero_inflated <- NULL
  if (component %in% c("zi", "zero_inflated")) parts$conditional <- NULL
  parts <- parts[lengths(parts) > 0L]
  out <- data.frame(Parameter = unlist(lapply(parts, names), use.names = FALSE),
                    Estimate = unlist(parts, use.names = FALSE),
                    Component = rep(names(parts), lengths(parts)), stringsAsFactors = FALSE)
  if (!is_zero_inflated(x)) out$Component <- NULL
  out
}

#' @rdname tessivorn_insight
get_varcov.tessivorn <- function(x, component = c("conditional", "zi", "zero_inflated",
                                                  "all"), ...) {
  component <- match.arg(component)
  V <- vcov.tessivorn(x)
  keep <- switch(component, conditional = names(x$beta),
                 zi = , zero_inflated = zi_coef_names(zero_inflation_part(x)$beta),
                 all = rownames(V))
  V[keep, keep, drop = FALSE]
}

#' @rdname tessivorn_insight
get_variance.tessivorn <- function(x, ...) {
  # insight computes the distribution-specific variance of a zero-inflated
  # model only for glmmTMB's and GLMMadaptive's classes
  if (is_zero_inflated(x))
    stop("variance components (r2(), icc()) are not available for zero-inflated tessivorn fits",
         call. = FALSE)
  insight_method("get_variance", "merMod")(x, ...)
}

#' @rdname tessivorn_insight
model_info.tessivorn <- function(x, verbose = TRUE, ...) {
  insight_method("model_info", "default")(x, verbose = verbose,
                                          zero.inf = is_zero_inflated(x), ...)
}

#' @rdname tessivorn_insight
get_predicted.tessivorn <- function(x, data = NULL, predict = "expectation", ci = 0.95,
                                    include_random = FALSE, ...) {
  if (!predict %in% c("expectation", "link"))
    stop('get_predicted() of a tessivorn fit takes predict = "expectation" or "link"',
         call. = FALSE)
  check_level(ci)
  re.form <- if (isTRUE(include_random)) NULL else NA
  z <- stats::qnorm((1 + ci) / 2)
  # intervals on the link scale, mapped to the mean (for zero-inflated
  # fits the mean is not a function of one linear predictor: delta method)
  on_link <- predict == "link" || !is_zero_inflated(x)
  p <- predict.tessivorn(x, newdata = data, type = if (on_link) "link" else "response",
                         re.form = re.form, se.fit = TRUE)
  bounds <- cbind(p$fit, p$fit - z * p$se.fit, p$fit + z * p$se.fit)
  if (on_link && predict == "expectation") bounds[] <- x$family$linkinv(bounds)
  structure(unname(bounds[, 1L]),
            ci_data = data.frame(SE = unname(p$se.fit), CI_low = unname(bounds[, 2L]),
                                 CI_high = unname(bounds[, 3L])),
            data = data, ci = ci, predict = predict, class = c("get_predicted", "numeric"))
}

#' @rdname tessivorn_insight
r2.tessivorn <- function(model, ...) performance::r2_nakagawa(model, ...)

#' @rdname tessivorn_insight
check_singularity.tessivorn <- function(x, tolerance = 1e-5, ...) {
  any(vapply(VarCorr.tessivorn(x), function(m) any(abs(diag(m)) < tolerance), TRUE))
}

#' @rdname tessivorn_insight
check_overdispersion.tessivorn <- function(x, ...) {
  insight_method("check_overdispersion", "merMod", "performance")(x, ...)
}

# A method of insight (or performance) for another class, which works on
# tessivorn fits through the generics it calls.
insight_method <- function(generic, class, pkg = "insight") {
  utils::getS3method(generic, class, envir = asNamespace(pkg))
}
