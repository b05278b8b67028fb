# Zero-inflation of tessivorn(): the ziformula (fixed effects on the logit
# of the probability of a structural zero), its start and its reading. Its
# design is a linear predictor block of the model structure: each count is a
# unit of two stacked rows (count, zero-inflation) that the zero-inflated
# densities read together (R/frontend_model_data.R).

# The ziformula as a terms object, or NULL without zero-inflation (~0).
parse_zi_formula <- function(ziformula, family) {
  tt <- parse_predictor_formula(ziformula, "ziformula", "zero-inflation", "~0")
  if (is.null(tt) || (!attr(tt, "intercept") && !length(attr(tt, "term.labels"))))
    return(NULL)
  if (is.null(family$zi_density))
    stop(sprintf("zero-inflation (ziformula) is available for the %s families, not %s",
                 paste(families_with("zi_density"), collapse = ", "), family$name),
         call. = FALSE)
  tt
}

# A one-sided formula of fixed effects for a further linear predictor
# (`arg` the argument's name, `what` the model's, `none` its formula for
# none) as a terms object; NULL when NULL.
parse_predictor_formula <- function(formula, arg, what, none) {
  if (is.null(formula)) return(NULL)
  if (!inherits(formula, "formula"))
    stop(sprintf("%s must be a one-sided formula such as ~ x (or %s for none)", arg, none),
         call. = FALSE)
  if (length(formula) != 2L)
    stop(sprintf("%s must be one-sided, without a response: ~ %s, not %s", arg,
                 deparse1(formula[[3L]]), deparse1(formula)), call. = FALSE)
  rhs <- formula[[2L]]
  if ("." %in% all.names(rhs))
    stop(sprintf("%s cannot use '.': write out its terms, e.g. ~ x + z", arg), call. = FALSE)
  if (length(split_random_terms(rhs)$random) || contains_bar(rhs))
    stop(sprintf("random effects in %s are not supported: the %s model has fixed effects only",
                 arg, what), call. = FALSE)
  tt <- stats::terms(formula)
  if (!is.null(attr(tt, "offset")))
    stop(sprintf("offset() terms in %s are not supported", arg), call. = FALSE)
  tt
}

# The model-frame formula with the variables of a further predictor's terms,
# so that subset and na.action drop the same rows for every part.
frame_formula_with <- function(frame, terms) {
  if (is.null(terms)) return(frame)
  vars <- as.list(attr(terms, "variables"))[-1L]
  rhs <- Reduce(function(a, b) call("+", a, b), vars, frame[[3L]])
  stats::as.formula(call("~", frame[[2L]], rhs), env = environment(frame))
}

# Starting zero-inflation coefficients (scaled design): the intercept at the
# logit of the share of zeros the count model's start does not explain.
zi_start <- function(zi, y, mu, family, L) {
  b <- numeric(ncol(zi$Xs))
  intercept <- which(colnames(zi$Xs) == "(Intercept)")
  if (length(intercept)) {
    # a family without mass at zero (a hurdle model) explains no zeros
    f0 <- if (is.null(family$zero_prob)) 0 else family$zero_prob(mu, L)
    excess <- (mean(y == 0) - mean(f0)) / max(1 - mean(f0), 1e-8)
    b[intercept] <- stats::qlogis(min(max(excess, 0.05), 0.9))
  }
  b
}

is_zero_inflated <- function(object) !is.null(object$zi)

# Names of the zero-inflation coefficients where they share a table with the
# conditional model's (vcov, confint).
zi_coef_names <- function(beta_zi) {
  if (length(beta_zi)) paste0("zi~", names(beta_zi)) else character()
}

# The zero-inflation coefficients under those names (none without).
zi_coefficients <- function(object) {
  beta_zi <- object$zi$beta
  if (!length(beta_zi)) return(numeric())
  stats::setNames(beta_zi, zi_coef_names(beta_zi))
}

# Logit of the zero-inflation probability on the rows of the fit or of
# newdata, with the design it was computed from.
zi_linear_predictor <- function(object, newdata = NULL) {
  block_linear_predictor(object$zi, object, newdata, "zero-inflation model")
}

# A further linear predictor (`part`: object$zi or object$disp) on the rows
# of the fit or of newdata, with its design there.
block_linear_predictor <- function(part, object, newdata, what) {
  X <- if (is.null(newdata)) part$X
    else newdata_design(part$terms, part$xlevels, part$contrasts, colnames(part$X), object,
                        newdata, what)$X
  list(eta = as.vector(X %*% part$beta), X = X)
}
