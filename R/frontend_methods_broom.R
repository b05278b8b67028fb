# tidy(), glance() and augment() (the generics of broom and broom.mixed),
# registered on the generics package's generics when it is loaded; columns
# and term names as broom.mixed gives them for lme4 and glmmTMB fits.

#' broom.mixed-style summaries of tessivorn fits
#'
#' \code{tidy()} gives one row per parameter: \code{effects = "fixed"} the
#' fixed effects of the conditional model (\code{component = "cond"}) and
#' of the zero-inflation model (\code{"zi"}), with standard errors, z
#' statistics and p values; \code{"ran_pars"} the standard deviations
#' (\code{"sd__<column>"}), correlations (\code{"cor__<column>.<column>"}),
#' \code{ar1()} correlations (\code{"rho"}), \code{bym2()} mixing
#' (\code{"phi"}) and the gaussian residual standard deviation (group
#' \code{"Residual"}, \code{"sd__Observation"}); \code{"ran_vals"} the
#' conditional modes with their conditional standard deviations, one row per
#' level and term. With \code{conf.int = TRUE}, Wald intervals (standard
#' deviations: the interval of the log standard deviation, exponentiated;
#' random effects: mode \eqn{\pm} quantile times conditional sd).
#' \code{glance()} gives \code{nobs}, \code{sigma}, \code{logLik},
#' \code{AIC}, \code{BIC}, \code{deviance} and \code{df.residual};
#' \code{augment()} the data with \code{.fitted} (linear predictor),
#' \code{.fixed} (its fixed part), \code{.mu} (mean) and \code{.resid}
#' (response residuals; not for \code{newdata}).
#'
#' @param x a \code{"tessivorn"} fit.
#' @param effects any of \code{"fixed"}, \code{"ran_pars"},
#'   \code{"ran_vals"}.
#' @param component any of \code{"cond"} and \code{"zi"}.
#' @param conf.int add \code{conf.low} and \code{conf.high}.
#' @param conf.level the confidence level.
#' @param exponentiate exponentiate the fixed effects and their intervals.
#' @param data the data of the fit (default the model frame).
#' @param newdata new data; rows get predictions only.
#' @param ... not used.
#' @return A data frame.
#' @examples
#' \donttest{
#' if (requireNamespace("broom.mixed", quietly = TRUE)) {
#'   data(sleepstudy, package = "lme4")
#'   fit <- tessivorn(Reaction ~ Days + (Days | Subject), data = sleepstudy)
#'   broom.mixed::tidy(fit, conf.int = TRUE)
#'   broom.mixed::glance(fit)
#' }
#' }
#' @name tessivorn_broom
NULL

#' @rdname tessivorn_broom
tidy.tessivorn <- function(x, effects = c("ran_pars", "fixed"), component = c("cond", "zi"),
                           conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...) {
  effects <- match.arg(effects, c("fixed", "ran_pars", "ran_vals"), several.ok = TRUE)
  component <- match.arg(component, several.ok = TRUE)
  check_level(conf.level)
  q <- stats::qnorm((1 + conf.level) / 2)
  parts <- list(
    if ("fixed" %in% effects) tidy_fixed(x, component, q, exponentiate),
    if ("ran_pars" %in% effects) tidy_ran_pars(x, conf.level),
    if ("ran_vals" %in% effects) tidy_ran_vals(x, q))
  out <- bind_rows_fill(parts)
  if (!conf.int) out$conf.low <- out$conf.high <- NULL
  out
}

# Rows of data frames with differing columns, missing columns as NA, in the
# order of first appearance.
bind_rows_fill <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  cols <- unique(unlist(lapply(parts, names)))
  out <- do.call(rbind, lapply(parts, function(d) {
    d[setdiff(cols, names(d))] <- NA
    d[cols]
  }))
  rownames(out) <- NULL
  out
}

tidy_fixed <- function(x, component, q, exponentiate) {
  V <- vcov.tessivorn(x)
  rows <- function(beta, names_in_vcov, which) {
    if (!length(beta)) return(NULL)
    se <- sqrt(diag(V)[names_in_vcov])
    d <- data.frame(effect = "fixed", component = which, group = NA_character_,
                    term = names(beta), estimate = unname(beta), std.error = unname(se),
                    statistic = unname(beta / se), p.value = unname(2 * stats::pnorm(-abs(beta / se))),
                    conf.low = unname(beta - q * se), conf.high = unname(beta + q * se),
                    stringsAsFactors = FALSE)
    if (exponentiate) d[c("estimate", "conf.low", "conf.high")] <-
      exp(d[c("estimate", "conf.low", "conf.high")])
    if (exponentiate) d$std.error <- d$estimate * d$std.error
    d
  }
  bind_rows_fill(list(
    if ("cond" %in% component) rows(x$beta, names(x$beta), "cond"),
    if ("zi" %in% component && is_zero_inflated(x))
      rows(x$zi$beta, zi_coef_names(x$zi$beta), "zi")))
}

tidy_ran_pars <- function(x, conf.level) {
  vc <- VarCorr.tessivorn(x)
  sd_ci <- confint.tessivorn(x, level = conf.level, sd_scale = "natural")
  rows <- Map(function(m, t) {
    sd <- attr(m, "stddev")
    ci <- sd_ci[match(t$sd_names, sub("^sd ", "", rownames(sd_ci))), , drop = FALSE]
    d <- data.frame(group = t$grpvar, term = paste0("sd__", names(sd)), estimate = unname(sd),
                    conf.low = ci[, 1L], conf.high = ci[, 2L], stringsAsFactors = FALSE)
    cor <- attr(m, "correlation")
    pairs <- which(lower.tri(cor), arr.ind = TRUE)
    if (nrow(pairs) && !all(cor[lower.tri(cor)] == 0))
      d <- bind_rows_fill(list(d, data.frame(
        group = t$grpvar, term = sprintf("cor__%s.%s", colnames(cor)[pairs[, 2L]],
                                         rownames(cor)[pairs[, 1L]]),
        estimate = cor[pairs], stringsAsFactors = FALSE)))
    extra <- attr(vc, "correlation")[[t$label]]
    if (!is.null(extra) && !is.matrix(extra))
      d <- bind_rows_fill(list(d, data.frame(group = t$grpvar, term = names(extra),
                                             estimate = unname(extra), stringsAsFactors = FALSE)))
    d
  }, vc, x$re_terms)
  if (isTRUE(x$family_info$residual_sd)) {
    ci <- sd_ci["sigma", ]
    rows <- c(rows, list(data.frame(group = "Residual", term = "sd__Observation",
                                    estimate = x$scale, conf.low = ci[[1L]],
                                    conf.high = ci[[2L]], stringsAsFactors = FALSE)))
  }
  out <- bind_rows_fill(rows)
  data.frame(effect = "ran_pars", component = "cond", out[c("group", "term", "estimate")],
             std.error = NA_real_, statistic = NA_real_, p.value = NA_real_,
             out[c("conf.low", "conf.high")], stringsAsFactors = FALSE)
}

tidy_ran_vals <- function(x, q) {
  e <- x$effects
  data.frame(effect = "ran_vals", component = "cond", group = e$grpvar, level = e$grp,
             term = e$term, estimate = e$condval, std.error = e$condsd,
             conf.low = e$condval - q * e$condsd, conf.high = e$condval + q * e$condsd,
             stringsAsFactors = FALSE)
}

#' @rdname tessivorn_broom
glance.tessivorn <- function(x, ...) {
  ll <- logLik.tessivorn(x)
  data.frame(nobs = nobs.tessivorn(x), sigma = sigma.tessivorn(x), logLik = as.numeric(ll),
             AIC = stats::AIC(ll), BIC = stats::BIC(ll), deviance = deviance.tessivorn(x),
             df.residual = df.residual.tessivorn(x))
}

#' @rdname tessivorn_broom
augment.tessivorn <- function(x, data = model.frame.tessivorn(x), newdata = NULL, ...) {
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    out$.fitted <- unname(predict.tessivorn(x, newdata))
    out$.fixed <- unname(predict.tessivorn(x, newdata, re.form = NA))
    out$.mu <- unname(predict.tessivorn(x, newdata, type = "response"))
    return(out)
  }
  out <- as.data.frame(data)
  if (nrow(out) != nobs.tessivorn(x))
    stop(sprintf("data has %d rows but the fit has %d observations", nrow(out),
                 nobs.tessivorn(x)), call. = FALSE)
  out$.fitted <- unname(predict.tessivorn(x))
  out$.fixed <- unname(predict.tessivorn(x, re.form = NA))
  out$.mu <- unname(fitted.tessivorn(x))
  out$.resid <- unname(residuals.tessivorn(x))
  out
}
