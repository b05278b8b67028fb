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
#' \code{find_statistic()} the z statistic of the Wald tests (so
#' \code{get_df(type = "wald")} is infinite, as for glmmTMB fits);
#' \code{get_variance()} the variance components of Nakagawa's R2
#' (through insight's method for lme4 fits); \code{get_predicted()}
#' predictions with confidence intervals from the standard errors of the
#' estimates. So \code{performance::r2()},
#' \code{icc()}, \code{check_overdispersion()}, \code{check_singularity()}
#' and \code{check_collinearity()} (of each part of a zero-inflated fit), and
#' \code{ggeffects::ggpredict()}
#' (predictions at the population level, random effects at zero) work on
#' tessivorn fits. Structured terms (\code{rw1()}, \code{icar()}, ...) are
#' not random-effect terms for insight.
#'
#' For zero-inflated fits, \code{predict = "expectation"} and ggeffects'
#' default type give the mean of the conditional part, without the
#' zero-inflation, as \code{ggpredict()} gives it for glmmTMB fits;
#' \code{predict = "response"} (ggeffects: \code{type = "zero_inflated"})
#' gives the mean with the zero-inflation. ggeffects 2.0.0 and later take
#' their predictions from \code{get_predictions()}, earlier releases from
#' \code{get_predicted()}. ggeffects lists the grouping factors of the
#' random effects under "Adjusted for" with their first level
#' (\code{"herd = 1"}) although its default predictions are at the
#' population level: it prints "population-level" there only for the
#' classes of lme4, glmmTMB and a few other packages.
#'
#' @param x,model a \code{"tessivorn"} fit.
#' @param data new data (default the data of the fit).
#' @param predict \code{"expectation"} (the mean of the conditional part),
#'   \code{"link"}, \code{"response"} (the mean with the zero-inflation) or
#'   \code{"zprob"} (the zero-inflation probability).
#' @param ci the level of the confidence intervals.
#' @param include_random \code{TRUE} to include the random effects
#'   (conditional modes); by default predictions are at the population
#'   level, as \code{ggeffects::ggpredict()} gives them for glmmTMB fits.
#' @param effects,component which parameters, or which part of the model
#'   (insight's and performance's arguments).
#' @param tolerance variances below this count as zero.
#' @param data_grid,terms,ci_level,type ggeffects' data grid, focal terms,
#'   level of the intervals (\code{NA} for none) and prediction type
#'   (\code{"fixed"}, \code{"random"}, \code{"zero_inflated"},
#'   \code{"zero_inflated_random"} or \code{"zi_prob"}).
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
                      get_predicted = get_predicted.tessivorn,
                      find_statistic = find_statistic.tessivorn),
       performance = list(r2 = r2.tessivorn, check_singularity = check_singularity.tessivorn,
                          check_overdispersion = check_overdispersion.tessivorn,
                          check_collinearity = check_collinearity.tessivorn),
       # ggeffects asks for predictions by type from 2.0.0 on
       ggeffects = list(get_predictions = get_predictions.tessivorn))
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
  part <- switch(one_string(predict), expectation = "conditional", link = "link",
                 response = "response", zprob = "zprob",
                 stop('get_predicted() of a tessivorn fit takes predict = "expectation", ',
                      '"link", "response" or "zprob"', call. = FALSE))
  p <- prediction_bounds(x, data, part, ci, include_random = isTRUE(include_random))
  structure(p$fit, ci_data = data.frame(SE = p$se, CI_low = p$low, CI_high = p$high),
            data = data, ci = ci, predict = predict, class = c("get_predicted", "numeric"))
}

#' @rdname tessivorn_insight
get_predictions.tessivorn <- function(model, data_grid = NULL, terms = NULL, ci_level = 0.95,
                                      type = "fixed", ...) {
  part <- switch(one_string(type), fixed = , random = "conditional", zero_inflated = ,
                 zero_inflated_random = "response", zi_prob = "zprob",
                 stop(sprintf('ggeffects type = "%s" is not available for tessivorn fits; types: %s',
                              one_string(type), "fixed, random, zero_inflated, zero_inflated_random, zi_prob"),
                      call. = FALSE))
  with_ci <- !is.null(ci_level) && !is.na(ci_level)
  p <- prediction_bounds(model, data_grid, part, if (with_ci) ci_level else 0.95,
                         include_random = type %in% c("random", "zero_inflated_random"))
  data_grid$predicted <- p$fit
  data_grid$conf.low <- if (with_ci) p$low else NA
  data_grid$conf.high <- if (with_ci) p$high else NA
  structure(data_grid, std.error = p$se, prediction.interval = FALSE)
}

# The choice named by x, or "" (no choice) when x is not one string.
one_string <- function(x) if (is.character(x) && length(x) == 1L && !is.na(x)) x else ""

# Predictions of one part of the model with confidence intervals: "link";
# "conditional", the mean of the conditional part, its interval mapped from
# the link scale (for zero-inflated fits this leaves out the zero-inflation,
# as ggeffects' predictions of glmmTMB fits do); "response", the mean with
# zero-inflation, with a delta-method interval; "zprob", the zero-inflation
# probability, its interval mapped from the logit scale. Random effects at
# zero unless include_random.
prediction_bounds <- function(x, data, part, ci, include_random) {
  check_level(ci)
  if (part == "zprob" && !is_zero_inflated(x))
    stop("the fit has no zero-inflation part to predict", call. = FALSE)
  z <- stats::qnorm((1 + ci) / 2)
  on_link <- part %in% c("link", "conditional")
  p <- predict.tessivorn(x, newdata = data, type = if (on_link) "link" else part,
                         re.form = if (include_random) NULL else NA, se.fit = TRUE,
                         allow.new.levels = include_random)
  centre <- p$fit
  se <- p$se.fit
  if (part == "zprob") {
    centre <- stats::qlogis(p$fit)
    se <- se / (p$fit * (1 - p$fit))  # d plogis(eta) / d eta = p (1 - p)
  }
  bounds <- cbind(centre, centre - z * se, centre + z * se)
  inverse <- switch(part, conditional = x$family$linkinv, zprob = stats::plogis, identity)
  bounds[] <- inverse(bounds)
  list(fit = unname(bounds[, 1L]), se = unname(se), low = unname(bounds[, 2L]),
       high = unname(bounds[, 3L]))
}

#' @rdname tessivorn_insight
find_statistic.tessivorn <- function(x, ...) "z-statistic"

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

#' @rdname tessivorn_insight
check_collinearity.tessivorn <- function(x, component = c("all", "conditional", "count", "zi",
                                                          "zero_inflated"), ...) {
  # performance's method for glmmTMB fits checks each part of the model
  insight_method("check_collinearity", "glmmTMB", "performance")(x, component = match.arg(component),
                                                                 ...)
}

# A method of insight (or performance) for another class, which works on
# tessivorn fits through the generics it calls.
insight_method <- function(generic, class, pkg = "insight") {
  utils::getS3method(generic, class, envir = asNamespace(pkg))
}
