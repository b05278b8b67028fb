# The linear predictor of a fit on new data: the fixed design built the way
# stats::predict.lm builds it (stored terms, contrasts and factor levels,
# formula offsets and the offset argument evaluated on the new data), and
# each random-effect term's effects mapped to the new rows by level or node.

# Design of new rows from stored terms, factor levels and contrasts, as
# stats::predict.lm builds it; `what` names the part in errors.
newdata_design <- function(tt, xlev, contrasts, columns, object, newdata, what) {
  mf <- tryCatch(
    stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = xlev),
    error = function(e) stop(sprintf("cannot evaluate the %s on newdata: %s", what,
                                     conditionMessage(e)), call. = FALSE))
  classes <- attr(attr(object$frame, "terms"), "dataClasses")
  if (!is.null(classes)) tryCatch(stats::.checkMFClasses(classes, mf), error = function(e)
    stop(sprintf("newdata does not match the data of the fit: %s", conditionMessage(e)),
         call. = FALSE))
  X <- stats::model.matrix(tt, mf, contrasts.arg = contrasts)
  absent <- setdiff(columns, colnames(X))
  if (length(absent))
    stop(sprintf("newdata does not give the %s columns %s", what,
                 paste(absent, collapse = ", ")), call. = FALSE)
  list(X = X[, columns, drop = FALSE], mf = mf)
}

# Fixed design and offset of new rows.
fixed_part_newdata <- function(object, newdata) {
  tt <- stats::delete.response(stats::terms(object$parsed$fixed))
  design <- newdata_design(tt, stats::.getXlevels(tt, object$frame),
                           attr(object$X, "contrasts"), colnames(object$X), object,
                           newdata, "fixed effects")
  offset <- stats::model.offset(design$mf)
  if (!is.null(object$call$offset)) {
    extra <- tryCatch(eval(object$call$offset, newdata, environment(object$formula)),
                      error = function(e) stop(sprintf(
                        "cannot evaluate the offset on newdata: %s", conditionMessage(e)),
                        call. = FALSE))
    offset <- (if (is.null(offset)) 0 else offset) + extra
  }
  list(X = design$X,
       offset = if (is.null(offset)) numeric(nrow(design$X)) else as.vector(offset))
}

newdata_value <- function(expr, newdata, env) {
  value <- tryCatch(frame_value(expr, newdata, env), error = function(e)
    stop(sprintf("cannot evaluate %s on newdata: %s", deparse1(expr), conditionMessage(e)),
         call. = FALSE))
  # a variable missing from newdata may name a function or another object
  # of the formula's environment (t, for one)
  if (!is.atomic(value) || is.null(value) || !NROW(value) %in% c(1L, nrow(newdata)))
    stop(sprintf("newdata has no variable %s (one value per row of newdata is needed)",
                 deparse1(expr)), call. = FALSE)
  value
}

# Level of each new row in a grouping expression (a, or a:b as "1:2").
newdata_group_key <- function(g, newdata, env) {
  parts <- lapply(interaction_parts(g), function(p) {
    as.character(newdata_value(p, newdata, env))
  })
  key <- do.call(paste, c(parts, sep = ":"))
  key[Reduce(`|`, lapply(parts, is.na))] <- NA_character_
  key
}

# Left-hand side columns of a bar term on new data.
newdata_lhs_matrix <- function(r, object, newdata, env) {
  tt <- stats::terms(stats::as.formula(call("~", r$lhs), env = env))
  mf <- tryCatch(
    stats::model.frame(tt, newdata, na.action = stats::na.pass,
                       xlev = stats::.getXlevels(tt, object$frame)),
    error = function(e) stop(sprintf("cannot evaluate random-effect term %s on newdata: %s",
                                     deparse1(r$expr), conditionMessage(e)), call. = FALSE))
  stats::model.matrix(tt, mf)
}

# Sparse n_new x n_effect matrix W with eta_term = W %*% (reported effects):
# row i has lhs[i, c] in the column of effect (column c, level key[i]).
# Keys that are not levels of the fit are returned as `unknown`.
effect_incidence <- function(term, key, lhs) {
  effect_id <- paste(term$effects$term, term$effects$grp, sep = "\r")
  n <- length(key)
  i <- j <- integer(0)
  x <- numeric(0)
  for (col in seq_len(ncol(lhs))) {
    idx <- match(paste(colnames(lhs)[col], key, sep = "\r"), effect_id)
    rows <- which(!is.na(idx))
    i <- c(i, rows)
    j <- c(j, idx[rows])
    x <- c(x, lhs[rows, col])
  }
  known <- rep(FALSE, n)
  known[i] <- TRUE
  list(W = Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(n, nrow(term$effects))),
       unknown = unique(key[!known & !is.na(key)]), missing_key = is.na(key))
}

# Level key and left-hand-side columns of every random-effect term on new
# rows, in the order of the fit's terms: list(key, lhs, bar) per term, bar
# TRUE for "(lhs | g)" terms; for spde() fields list(design) instead, the
# projection of the new locations (see spde_newdata_design()).
newdata_term_rows <- function(object, newdata) {
  env <- environment(object$formula)
  n <- nrow(newdata)
  out <- list()
  add <- function(key, lhs, bar) out[[length(out) + 1L]] <<- list(key = key, lhs = lhs, bar = bar)
  for (r in object$parsed$random) {
    if (r$kind == "bar") {
      lhs <- newdata_lhs_matrix(r, object, newdata, env)
      for (g in r$groups) add(newdata_group_key(g, newdata, env), lhs, TRUE)
    } else if (!is.null(object$re_terms[[length(out) + 1L]]$spde)) {
      parts <- structured_call_parts(r$expr)
      values <- lapply(parts$args[parts$data], newdata_value, newdata, env)
      out[[length(out) + 1L]] <- list(
        design = spde_newdata_design(object$re_terms[[length(out) + 1L]], values), bar = FALSE)
    } else if (is_series_call(r$expr[[2L]])) {
      # "time | g": the effect of (time, level of g); unknown times match none
      series <- r$expr[[2L]]
      times <- as.character(newdata_value(series[[2L]], newdata, env))
      labels <- unique(times[!is.na(times)])
      lhs <- outer(times, labels, "==") + 0
      lhs[is.na(lhs)] <- 0
      colnames(lhs) <- labels
      key <- newdata_group_key(series[[3L]], newdata, env)
      add(ifelse(is.na(times), NA_character_, key), lhs, FALSE)
    } else {
      label <- object$re_terms[[length(out) + 1L]]$label
      key <- as.character(newdata_value(r$expr[[2L]], newdata, env))
      add(key, matrix(1, n, 1L, dimnames = list(NULL, label)), FALSE)
    }
  }
  out
}

# A term's part of the linear predictor on new rows given its reported
# effects. Unknown levels or nodes are an error unless allow_new, which
# gives them 0.
term_part_newdata <- function(term, rows, effects, allow_new) {
  inc <- rows$design %||% effect_incidence(term, rows$key, rows$lhs)
  if (length(inc$unknown)) {
    msg <- sprintf("%s: newdata has %s not in the fit: %s", term$label,
                   inc$what %||% if (is.null(term$precision)) "levels" else "nodes",
                   value_list(inc$unknown))
    if (!allow_new)
      stop(msg, "; use allow.new.levels = TRUE to predict them with random effect 0",
           call. = FALSE)
    message(msg, "; their random effect is 0")
  }
  part <- as.vector(inc$W %*% effects)
  part[inc$missing_key] <- NA_real_
  part
}

# Reported effects (conditional modes) of each term, in the order of the terms.
term_condvals <- function(object) {
  terms <- object$re_terms
  split(object$effects$condval,
        rep(seq_along(terms), vapply(terms, function(t) nrow(t$effects), 1L)))
}

# Random part of the linear predictor on new rows, summed over the terms
# selected by `keep`.
random_part_newdata <- function(object, newdata, allow_new,
                                keep = rep(TRUE, length(object$re_terms))) {
  rows <- newdata_term_rows(object, newdata)
  condval <- term_condvals(object)
  eta <- numeric(nrow(newdata))
  for (k in which(keep))
    eta <- eta + term_part_newdata(object$re_terms[[k]], rows[[k]], condval[[k]], allow_new)
  eta
}
