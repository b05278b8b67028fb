# Random-effect term objects from the parsed formula and the model frame:
# correlated effects for "(lhs | g)", independent ones for "(lhs || g)" (and
# for a single column), and dispatch of
# structured terms to re_term_<name>().

# A variable of the model frame by its expression (columns are named by the
# deparsed expression), else the expression evaluated in the frame.
frame_value <- function(expr, frame, env) {
  name <- deparse1(expr)
  if (name %in% names(frame)) return(frame[[name]])
  eval(expr, frame, env)
}

grouping_factor <- function(g, frame, env) {
  parts <- lapply(interaction_parts(g), function(p) as.factor(frame_value(p, frame, env)))
  f <- if (length(parts) == 1L) parts[[1L]]
    else interaction(parts, sep = ":", drop = TRUE, lex.order = TRUE)
  droplevels(f)
}

# Label of a bar term on one grouping variable, as it was written:
# "(1 + x | g)", "(x || g)" or "us(1 + x | g)", "cs(f | g)".
bar_label <- function(r, grpvar) {
  if (!is.null(r$written)) return(sprintf("%s(%s | %s)", r$written, deparse1(r$lhs), grpvar))
  sprintf("(%s %s %s)", deparse1(r$lhs), if (r$covariance == "diag") "||" else "|", grpvar)
}

bar_terms <- function(r, frame, env) {
  lhs_formula <- stats::as.formula(call("~", r$lhs), env = env)
  lhs_matrix <- stats::model.matrix(lhs_formula, frame)
  if (ncol(lhs_matrix) < 1L)
    stop(sprintf("random-effect term %s has no columns", deparse1(r$expr)), call. = FALSE)
  lapply(r$groups, function(g) {
    grpvar <- deparse1(g)
    group <- grouping_factor(g, frame, env)
    if (nlevels(group) < 2L)
      stop(sprintf("grouping factor %s of term %s has only %d level; a random effect needs at least 2",
                   grpvar, deparse1(r$expr), nlevels(group)), call. = FALSE)
    label <- bar_label(r, grpvar)
    lhs <- lhs_matrix
    attr(lhs, "assign") <- NULL
    # one column has no correlation to estimate
    covariance <- if (ncol(lhs) == 1L) "diag" else r$covariance
    if (covariance == "us") refuse_unestimable_covariance(label, grpvar, nlevels(group), ncol(lhs))
    switch(covariance,
           diag = iid_re_term(label, grpvar, group, lhs),
           us = correlated_re_term(label, grpvar, group, lhs),
           cs = compound_symmetry_re_term(label, grpvar, group, lhs))
  })
}

# re_term_<name>(first argument from the model frame, the other arguments
# evaluated in the formula's environment, with the names the user gave).
structured_term <- function(r, frame, env) {
  fun_name <- paste0("re_term_", r$name)
  fun <- get0(fun_name, envir = asNamespace("tessivorn"), mode = "function")
  if (is.null(fun)) fun <- get0(fun_name, envir = env, mode = "function")
  if (is.null(fun))
    stop(sprintf("structured term %s needs %s(), which is not available in this version of tessivorn",
                 deparse1(r$expr), fun_name), call. = FALSE)
  parts <- structured_call_parts(r$expr)
  args <- parts$args
  series_call <- args[[1L]]
  series <- is_series_call(series_call)
  if (series) args[[1L]] <- series_call[[2L]]
  values <- lapply(seq_along(args), function(k) {
    if (k %in% parts$data) frame_value(args[[k]], frame, env) else eval(args[[k]], envir = env)
  })
  names(values) <- names(args)
  # The builder names the term as the user wrote it.
  if ("label" %in% names(formals(fun)) && !"label" %in% names(values))
    values$label <- r$label %||% deparse1(r$expr)
  group <- if (series) grouping_factor(series_call[[3L]], frame, env)
  group_name <- if (series) deparse1(series_call[[3L]])
  term <- if (!series) do.call(fun, values)
    else if ("group" %in% names(formals(fun)))
      do.call(fun, c(values, list(group = group, group_name = group_name)))
    else term_per_group(fun, values, group, group_name, r$label %||% deparse1(r$expr))
  if (!inherits(term, "re_term"))
    stop(sprintf("%s() must return a term object (see new_re_term())", fun_name), call. = FALSE)
  term
}

# "rw1(time | g)" for a builder of one series: one term per level of g on
# its rows, the levels independent with a common standard deviation (a
# block-diagonal precision). A level's term is built on its distinct times,
# and levels observed at the same times share it. The series are written in
# bases of their constrained spaces: with one constraint per level, the
# constraints on the factor would cost n k^2 per inner step (k levels).
term_per_group <- function(fun, values, group, group_name, label) {
  with_term_constraints("basis", series_terms(fun, values, group, group_name, label))
}

series_terms <- function(fun, values, group, group_name, label) {
  check_no_na(group, "the grouping variable", label)
  rows <- split(seq_along(group), group)
  built <- new.env(parent = emptyenv())
  parts <- lapply(names(rows), function(level) {
    time <- values[[1L]][rows[[level]]]
    nodes <- sort(unique(time))
    key <- paste(deparse(nodes, control = "hexNumeric"), collapse = "")
    if (is.null(built[[key]])) built[[key]] <- series_term(fun, values, nodes, level, group_name, label)
    t <- built[[key]]
    list(term = t, Z = methods::as(t$Z[match(time, nodes), , drop = FALSE], "TsparseMatrix"))
  })
  widths <- vapply(parts, function(p) ncol(p$Z), 1L)
  offsets <- cumsum(c(0L, widths))
  Z <- Matrix::sparseMatrix(
    i = unlist(Map(function(p, r) r[p$Z@i + 1L], parts, rows), use.names = FALSE),
    j = unlist(Map(function(p, o) o + p$Z@j + 1L, parts, offsets[seq_along(parts)]),
               use.names = FALSE),
    x = unlist(lapply(parts, function(p) p$Z@x), use.names = FALSE),
    dims = c(length(group), sum(widths)))
  terms <- lapply(parts, `[[`, "term")
  n_effects <- vapply(terms, function(t) nrow(t$effects), 1L)
  new_re_term(
    label = label, grpvar = group_name, Z = Z,
    precision = list(Q = Matrix::bdiag(lapply(terms, function(t) t$precision$Q)),
                     log_det = sum(vapply(terms, function(t) t$precision$log_det, 0)),
                     rank = sum(vapply(terms, function(t) t$precision$rank, 0))),
    sd_names = label, expand = Matrix::bdiag(lapply(terms, `[[`, "expand")),
    effects = data.frame(grpvar = group_name,
                         term = unlist(lapply(terms, function(t) t$effects$grp)),
                         grp = rep(names(rows), n_effects)))
}

# The term of one series at the times `nodes`; errors name the level.
series_term <- function(fun, values, nodes, level, group_name, label) {
  values[[1L]] <- nodes
  t <- tryCatch(do.call(fun, values), error = function(e) {
    # the builder's message starts with the label
    msg <- conditionMessage(e)
    prefix <- paste0(label, ": ")
    if (startsWith(msg, prefix)) msg <- substring(msg, nchar(prefix) + 1L)
    stop(sprintf("%s, level %s of %s: %s", label, level, group_name, msg), call. = FALSE)
  })
  if (is.null(t$precision) || !is.null(t$structure))
    stop(sprintf("%s does not take a grouping variable (\"| g\")", label), call. = FALSE)
  t
}

build_re_terms <- function(random, frame, env) {
  if (!length(random)) return(list())
  terms <- unlist(lapply(random, function(r) {
    if (r$kind == "bar") bar_terms(r, frame, env) else list(structured_term(r, frame, env))
  }), recursive = FALSE)
  for (t in terms)
    if (nrow(t$Z) != nrow(frame))
      stop(sprintf("term %s has %d rows in Z but the model frame has %d", t$label,
                   nrow(t$Z), nrow(frame)), call. = FALSE)
  labels <- vapply(terms, `[[`, "", "label")
  sd_names <- unlist(lapply(terms, `[[`, "sd_names"))
  if (anyDuplicated(sd_names))
    stop(sprintf("random-effect standard deviation %s appears in more than one term",
                 sd_names[anyDuplicated(sd_names)]), call. = FALSE)
  names(terms) <- labels
  terms
}

# The random-effect design of the terms, cbind of their Z (n_obs x 0 for a
# model without random effects).
random_design <- function(terms, n_obs) {
  if (!length(terms))
    return(Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(), dims = c(n_obs, 0L)))
  do.call(cbind, lapply(terms, `[[`, "Z"))
}

