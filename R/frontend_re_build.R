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

bar_terms <- function(r, frame, env) {
  lhs_formula <- stats::as.formula(call("~", r$lhs), env = env)
  lhs_matrix <- stats::model.matrix(lhs_formula, frame)
  bar <- if (r$independent) "||" else "|"
  if (ncol(lhs_matrix) < 1L)
    stop(sprintf("random-effect term %s has no columns", deparse1(r$expr)), call. = FALSE)
  lapply(r$groups, function(g) {
    grpvar <- deparse1(g)
    group <- grouping_factor(g, frame, env)
    if (nlevels(group) < 2L)
      stop(sprintf("grouping factor %s of term %s has only %d level; a random effect needs at least 2",
                   grpvar, deparse1(r$expr), nlevels(group)), call. = FALSE)
    label <- sprintf("(%s %s %s)", deparse1(r$lhs), bar, grpvar)
    lhs <- lhs_matrix
    attr(lhs, "assign") <- NULL
    if (r$independent || ncol(lhs) == 1L) iid_re_term(label, grpvar, group, lhs)
    else correlated_re_term(label, grpvar, group, lhs)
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
  if (series) {
    # "time | g": one series per level of g
    if (!"group" %in% names(formals(fun)))
      stop(sprintf("%s does not take a grouping variable (\"| g\")", deparse1(r$expr)),
           call. = FALSE)
    values$group <- grouping_factor(series_call[[3L]], frame, env)
    values$group_name <- deparse1(series_call[[3L]])
  }
  # The builder names the term as the user wrote it.
  if ("label" %in% names(formals(fun)) && !"label" %in% names(values))
    values$label <- deparse1(r$expr)
  term <- do.call(fun, values)
  if (!inherits(term, "re_term"))
    stop(sprintf("%s() must return a term object (see new_re_term())", fun_name), call. = FALSE)
  term
}

build_re_terms <- function(random, frame, env) {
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
