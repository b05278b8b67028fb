# Splitting a model formula into its fixed part, its bar terms "(lhs | g)"
# and "(lhs || g)", and its structured terms (rw1(), rw2(), icar(), gmrf(),
# ar1(), bym2()),
# and the formula of the model frame that holds every variable they use.

structured_term_names <- c("rw1", "rw2", "icar", "gmrf", "ar1", "bym2", "spde")

is_bar_term <- function(expr) {
  is.call(expr) && identical(expr[[1L]], as.name("(")) && is.call(expr[[2L]]) &&
    as.character(expr[[2L]][[1L]]) %in% c("|", "||")
}

is_structured_term <- function(expr) {
  is.call(expr) && is.name(expr[[1L]]) &&
    as.character(expr[[1L]]) %in% structured_term_names
}

is_random_term <- function(expr) is_bar_term(expr) || is_structured_term(expr)

# The right-hand side without its random terms, and the random terms in
# order. "+" is followed on both sides, "-" on its left side only.
split_random_terms <- function(rhs) {
  found <- list()
  strip <- function(e) {
    if (is_random_term(e)) {
      found[[length(found) + 1L]] <<- e
      return(NULL)
    }
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      a <- strip(e[[2L]])
      b <- strip(e[[3L]])
      if (is.null(a)) return(b)
      if (is.null(b)) return(a)
      return(call("+", a, b))
    }
    if (is.call(e) && identical(e[[1L]], as.name("-")) && length(e) == 3L) {
      a <- strip(e[[2L]])
      return(if (is.null(a)) call("-", 1, e[[3L]]) else call("-", a, e[[3L]]))
    }
    if (is.call(e) && identical(e[[1L]], as.name("(")) && contains_bar(e[[2L]]))
      stop("random-effect terms must be written as (lhs | group) or (lhs || group); ",
           "cannot read ", deparse1(e), call. = FALSE)
    e
  }
  fixed <- strip(rhs)
  list(fixed = if (is.null(fixed)) 1 else fixed, random = found)
}

contains_bar <- function(e) {
  if (is.name(e) && as.character(e) %in% c("|", "||")) return(TRUE)
  is.call(e) && any(vapply(as.list(e), contains_bar, logical(1)))
}

# Grouping expressions of a bar term: a/b expands to a and a:b.
grouping_expressions <- function(g) {
  if (is.call(g) && identical(g[[1L]], as.name("/"))) {
    outer_groups <- grouping_expressions(g[[2L]])
    last <- outer_groups[[length(outer_groups)]]
    return(c(outer_groups, list(call(":", last, g[[3L]]))))
  }
  list(g)
}

# Components of an interaction a:b:c.
interaction_parts <- function(g) {
  if (is.call(g) && identical(g[[1L]], as.name(":")))
    return(c(interaction_parts(g[[2L]]), interaction_parts(g[[3L]])))
  list(g)
}

# Parsed formula: fixed formula, random terms (each a list with kind "bar"
# or "structured"), and the formula of the model frame.
parse_model_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("formula must be a two-sided formula such as y ~ x + (1 | g)", call. = FALSE)
  env <- environment(formula)
  parts <- split_random_terms(formula[[3L]])
  fixed <- stats::as.formula(call("~", formula[[2L]], parts$fixed), env = env)
  random <- lapply(parts$random, function(e) {
    if (is_structured_term(e)) {
      if (length(e) < 2L)
        stop(sprintf("%s needs its variable as first argument", deparse1(e)), call. = FALSE)
      return(list(kind = "structured", expr = e, name = as.character(e[[1L]])))
    }
    bar <- e[[2L]]
    list(kind = "bar", expr = e, independent = identical(bar[[1L]], as.name("||")),
         lhs = bar[[2L]], groups = grouping_expressions(bar[[3L]]))
  })
  # variables every part needs, so that subset and na.action see all of them
  extra <- unlist(lapply(random, function(r) {
    if (r$kind == "structured") return(structured_variables(r$expr))
    c(list(r$lhs), unlist(lapply(r$groups, interaction_parts), recursive = FALSE))
  }), recursive = FALSE)
  frame_rhs <- Reduce(function(a, b) call("+", a, b), extra, parts$fixed)
  frame <- stats::as.formula(call("~", formula[[2L]], frame_rhs), env = env)
  list(fixed = fixed, random = random, frame = frame)
}

# The arguments of a structured term, and which of them are variables of
# the data: the first one ("time" or "time | g"), or for spde() the
# coordinates and the time.
structured_call_parts <- function(expr) {
  switch(as.character(expr[[1L]]),
         spde = spde_call_parts(expr),
         list(args = as.list(expr)[-1L], data = 1L))
}

# The variables the model frame needs for a structured term ("time | g":
# one series per level of g).
structured_variables <- function(expr) {
  parts <- structured_call_parts(expr)
  unlist(lapply(parts$args[parts$data], function(a) {
    if (is_series_call(a)) c(list(a[[2L]]), interaction_parts(a[[3L]])) else list(a)
  }), recursive = FALSE)
}

is_series_call <- function(e) is.call(e) && identical(e[[1L]], as.name("|"))
