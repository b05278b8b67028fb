# The model structure of tessivorn(), built before any fitting as
# lme4's lFormula() and glmmTMB's mkTMBStruc() are, in stages:
#   formulas -> frame -> response -> designs -> terms -> layout -> model data.
# tessivorn(..., fit = FALSE) returns it; its fit (fit_model_structure())
# adds the estimates to it. Its fields are those of the fit object
# (R/frontend_object.R) before the estimates.

model_structure <- function(call, env, formula, family, ziformula, dispformula, priors, start,
                       map, control, contrasts) {
  family <- resolve_family(family, env)
  formulas <- structure_formulas(formula, ziformula, dispformula, family)
  frame <- structure_frame(call, env, formulas$frame)
  response <- structure_response(frame, family, !is.null(formulas$zi))
  predictors <- structure_predictors(formulas, frame, contrasts, response, family)
  expanded <- with_term_constraints(control$constraints, structure_terms(
    formulas, frame, environment(formula), response, predictors, family))
  terms <- fill_confounded_directions(expanded$terms)
  # every inner optimisation of the model imposes the terms' constraints
  control$inner$constraints <- model_constraints(terms)
  predictors$cond <- expanded$cond
  # a model without any parameter (y ~ 0) is still evaluated through a
  # parameter: a zero offset, whose coefficient is held at 1
  if (is.null(response$offset) && !has_parameters(family, predictors, terms))
    response$offset <- numeric(nrow(frame))
  model <- structure_parameters(family, response, predictors, terms, priors, start, map)
  model$model_data <- model_data(family, response$resp, predictors$cond$Xs, response$offset,
                                terms, model$layout$terms, expanded$shards,
                                model$priors, control$threads, Xzi = predictors$zi$Xs,
                                Xdisp = predictors$disp$Xs)
  cond <- predictors$cond
  structure(c(list(
    call = call, formula = formula, family = family$family, family_info = family,
    parsed = formulas$parsed, frame = frame, X = cond$X, fixed_terms = cond$terms,
    xlevels = cond$xlevels, contrasts = cond$contrasts, aliased = cond$aliased,
    offset = response$offset, weights = response$weights, y = response$y,
    re_terms = terms, zi = predictors$zi[c("terms", "X", "contrasts", "xlevels")],
    disp = predictors$disp[c("terms", "X", "contrasts", "xlevels")],
    nobs = nrow(frame), control = control, constant = response$resp$constant), model),
    class = "tessivorn_structure")
}

# The formulas of the conditional, zero-inflation and dispersion models,
# and the formula of the model frame that holds all their variables.
structure_formulas <- function(formula, ziformula, dispformula, family) {
  parsed <- parse_model_formula(formula)
  zi <- parse_zi_formula(ziformula, family)
  disp <- parse_disp_formula(dispformula, family)
  parsed$frame <- frame_formula_with(frame_formula_with(parsed$frame, zi), disp)
  list(parsed = parsed, zi = zi, disp = disp, frame = parsed$frame)
}

# The model frame of the call's data, subset, weights, na.action and offset.
structure_frame <- function(call, env, frame_formula) {
  if (!is.null(call$na.action)) check_na_action(eval(call$na.action, env))
  mf <- call[c(1L, match(c("data", "subset", "weights", "na.action", "offset"), names(call), 0L))]
  mf$formula <- frame_formula
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  frame <- tryCatch(eval(mf, env), error = function(e)
    stop(sprintf("cannot build the model frame from formula and data: %s",
                 conditionMessage(e)), call. = FALSE))
  if (nrow(frame) == 0L) stop("no observations left in the model frame", call. = FALSE)
  frame
}

# The response as given and in the form the family's density reads.
structure_response <- function(frame, family, zero_inflated) {
  y <- stats::model.response(frame)
  weights <- stats::model.weights(frame)
  offset <- stats::model.offset(frame)
  resp <- family_response(family, y, weights)
  check_family_support(family, resp$y, zero_inflated)
  if (!is.null(offset)) check_finite_columns(cbind(offset = offset), "offset")
  if (family$response == "categories" && !is.null(offset))
    stop(sprintf("offsets are not supported for the %s family", family$name), call. = FALSE)
  list(y = y, weights = weights, offset = offset, resp = resp)
}

# The rows outside the family's support are named (zeros are in the support
# of a zero-inflated or hurdle model).
check_family_support <- function(family, y, zero_inflated) {
  rule <- family$support
  if (is.null(rule)) return(invisible())
  bad <- !rule$test(y) & !(zero_inflated & y == 0)
  if (any(bad)) refuse_rows(sprintf("the %s response", family$name), rule$text, bad)
}

# One linear predictor's fixed design: as given (aliased columns dropped)
# and centred and scaled (Xs, with beta = M b).
predictor_design <- function(terms, frame, contrasts, what) {
  X <- stats::model.matrix(terms, frame,
                           contrasts.arg = contrasts[intersect(names(contrasts),
                                                               all.vars(terms))])
  check_finite_columns(X, "covariate")
  used <- attr(X, "contrasts")
  all_columns <- colnames(X)
  X <- drop_aliased_columns(X, what)
  scaled <- scale_design(X)
  list(terms = terms, X = X, Xs = scaled$X, M = scaled$M, contrasts = used,
       aliased = setdiff(all_columns, colnames(X)),
       xlevels = stats::.getXlevels(terms, frame))
}

# The linear predictors: conditional (cond), zero-inflation (zi) and
# dispersion (disp), the last two NULL when the model has none.
structure_predictors <- function(formulas, frame, contrasts, response, family) {
  # (a "." in the formula stands for the other variables of the frame)
  variables <- frame[!grepl("^\\(.*\\)$", names(frame))]  # not (weights), (offset)
  fixed_terms <- stats::terms(formulas$parsed$fixed, data = variables)
  cond <- predictor_design(fixed_terms, frame, contrasts, "fixed-effect")
  zi <- if (!is.null(formulas$zi)) predictor_design(formulas$zi, frame, contrasts, "zero-inflation")
  disp <- if (!is.null(formulas$disp)) predictor_design(formulas$disp, frame, contrasts, "dispersion")
  list(cond = cond, zi = zi, disp = disp)
}

# The random-effect terms; for a family of categories every term and the
# conditional model's scaled design repeated per non-reference category
# (R/frontend_categories.R). list(terms, cond, shards: the observation
# shard of each row of the frame).
structure_terms <- function(formulas, frame, env, response, predictors, family) {
  terms <- build_re_terms(formulas$parsed$random, frame, env)
  shards <- observation_shards(terms, nrow(frame))
  cond <- predictors$cond
  if (family$response == "categories") {
    long <- category_model(list(X = cond$Xs, M = cond$M, terms = terms),
                           response$resp$categories)
    cond$Xs <- long$X
    cond$M <- long$M
    terms <- long$terms
  }
  list(terms = terms, cond = cond, shards = shards)
}

# Whether a model has anything to estimate: fixed effects, random effects
# or a parameter of its family.
has_parameters <- function(family, predictors, terms) {
  ncol(predictors$cond$Xs) > 0L || !is.null(predictors$zi) || !is.null(predictors$disp) ||
    length(terms) > 0L || !is.null(family$scale) || !is.null(family$psi)
}

# Start values, the parameter layout, the user's start and map, bounds
# and priors.
structure_parameters <- function(family, response, predictors, terms, priors, start, map) {
  resp <- response$resp
  cond <- predictors$cond
  auto <- start_values(family, resp, cond$Xs, response$offset)
  L_scale <- auto$theta
  zi_b <- if (!is.null(predictors$zi))
    zi_start(predictors$zi, resp$y,
             exp(drop(cond$Xs %*% auto$beta) + (response$offset %||% 0)), family, L_scale)
  disp_b <- if (!is.null(predictors$disp))
    disp_start(predictors$disp, L_scale / family$to_internal)
  sd_names <- unlist(lapply(terms, `[[`, "sd_names"))
  sd_grpvars <- unlist(lapply(terms, function(t) rep(t$grpvar, length(t$sd_names))))
  hyper <- hyper_layout(terms)
  scale_theta <- if (is.null(predictors$disp)) L_scale
  psi <- family$psi
  layout <- parameter_layout(list(
    layout_block("beta", colnames(cond$Xs), cond$M),
    if (!is.null(zi_b)) layout_block("betazi", paste0("zi~", colnames(predictors$zi$X)),
                                     predictors$zi$M),
    if (!is.null(disp_b)) layout_block("betadisp", paste0("d~", colnames(predictors$disp$X)),
                                       predictors$disp$M),
    if (!is.null(response$offset)) layout_block("offset", "(offset)"),
    if (length(scale_theta)) layout_block("betadisp", paste0("log(", family$scale, ")"),
                                          matrix(1 / family$to_internal)),
    if (!is.null(psi)) layout_block("psi", psi$name),
    layout_block("theta", sprintf("log(sd %s)", sd_names)),
    layout_block("hyper", hyper$names)), n_beta = length(c(auto$beta, zi_b, disp_b)) +
      !is.null(response$offset))
  # the density's own hyper-parameter (dispersion or psi) leads the theta
  n_density_theta <- length(scale_theta) + !is.null(psi)
  layout$terms <- term_layout(terms, n_density_theta)
  par <- c(auto$beta, zi_b, disp_b, if (!is.null(response$offset)) 1, scale_theta, psi$start,
           rep(family$start_sd(L_scale[1L]), length(sd_names)), hyper$start)
  par <- par_from_reported(layout, apply_start(layout, reported_values(layout, par), start))
  # the hyper-parameters of structured terms end the parameter vector
  unbounded <- rep(Inf, length(par) - length(hyper$start))
  list(layout = layout, start = par, mapped = map_matrix(layout, map),
       bounds = list(lower = c(-unbounded, hyper$lower), upper = c(unbounded, hyper$upper)),
       priors = parse_priors(priors, sd_names, sd_grpvars, family, n_density_theta, terms))
}

# The parameters of a model structure or fit by block: the reported name,
# the value (start or estimate) and how the search treats it.
parameter_table <- function(x, par) {
  layout <- x$layout
  E <- x$mapped$E
  shared <- colSums(E) > 1
  status <- ifelse(x$mapped$fixed, "fixed",
                   ifelse(rowSums(E[, shared, drop = FALSE]) > 0, "shared", "estimated"))
  data.frame(block = layout$par$block[layout$reported], name = rownames(layout$J),
             value = unname(reported_values(layout, par)), status = status,
             stringsAsFactors = FALSE)
}

#' @export
print.tessivorn_structure <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Model structure (tessivorn, not fitted)\n")
  cat(sprintf(" Family: %s  ( %s )\n", x$family$family, x$family$link))
  cat("Formula:", deparse1(x$formula), "\n")
  predictors <- c(cond = ncol(x$X), zi = NCOL(x$zi$X), disp = NCOL(x$disp$X))
  predictors <- predictors[c(TRUE, !is.null(x$zi), !is.null(x$disp))]
  cat(sprintf("Number of obs: %d; linear predictors: %s\n", x$nobs,
              paste(sprintf("%s (%d columns)", names(predictors), predictors), collapse = ", ")))
  cat("Random-effect terms:", paste(sprintf("%s (%d coefficients)", names(x$re_terms),
                                            vapply(x$re_terms, function(t) ncol(t$Z), 1L)),
                                    collapse = ", "), "\n")
  cat("Parameters (start values):\n")
  table <- parameter_table(x, x$start)
  table$value <- format(table$value, digits = digits)
  print(table, row.names = FALSE, right = FALSE)
  invisible(x)
}
