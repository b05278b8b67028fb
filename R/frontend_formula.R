# Splitting a model formula into its fixed part, its bar terms "(lhs | g)"
# and "(lhs || g)", the covariance terms us(), diag() and cs() that glmmTMB
# users write, and its structured terms (rw1(), rw2(), icar(), gmrf(),
# ar1(), bym2()),
# and the formula of the model frame that holds every variable they use.

structured_term_names <- c("rw1", "rw2", "icar", "gmrf", "ar1", "bym2", "spde")

# Covariance of the effects of one level: us() unstructured (as "(lhs | g)"),
# diag() independent with one sd per column (as "(lhs || g)"), cs() compound
# symmetry (one sd per column and one common correlation).
covariance_term_names <- c("us", "diag", "cs")

# Covariance terms of glmmTMB that tessivorn does not fit, and mgcv's
# smooths: named in the error instead of being evaluated as functions of
# the data.
unsupported_covariance_names <- c("ou", "exp", "gau", "mat", "toep", "rr", "homcs", "homdiag",
                                  "hetar1", "propto", "equalto")
smooth_term_names <- c("s", "te", "ti", "t2")

is_bar_call <- function(expr) {
  is.call(expr) && as.character(expr[[1L]])[1L] %in% c("|", "||")
}

is_bar_term <- function(expr) {
  is.call(expr) && identical(expr[[1L]], as.name("(")) && is_bar_call(expr[[2L]])
}

is_covariance_term <- function(expr) {
  is.call(expr) && is.name(expr[[1L]]) && length(expr) == 2L &&
    as.character(expr[[1L]]) %in% covariance_term_names && is_bar_call(expr[[2L]]) &&
    identical(expr[[2L]][[1L]], as.name("|"))
}

is_structured_term <- function(expr) {
  is.call(expr) && is.name(expr[[1L]]) &&
    as.character(expr[[1L]]) %in% structured_term_names
}

is_random_term <- function(expr) {
  is_bar_term(expr) || is_covariance_term(expr) || is_structured_term(expr)
}

# A call that reads as a random-effect or smooth term tessivorn cannot fit:
# a smooth, a covariance term of another kind or without its bar, or an
# unknown function of a bar "(lhs | g)".
is_unsupported_term <- function(expr, env) {
  if (!is.call(expr) || !is.name(expr[[1L]])) return(FALSE)
  name <- as.character(expr[[1L]])
  if (name %in% smooth_term_names) return(TRUE)
  if (length(expr) < 2L || !is_bar_call(expr[[2L]])) return(name %in% c("us", "cs"))
  name %in% c(covariance_term_names, unsupported_covariance_names) ||
    is.null(env) || !exists(name, envir = env, mode = "function")
}

supported_terms_text <- paste(
  "(lhs | g), (lhs || g), us(lhs | g), diag(lhs | g), cs(lhs | g), ar1(time | g),",
  "rw1(time | g), rw2(time | g), icar(), gmrf() and bym2()")

unsupported_term_error <- function(expr) {
  stop(sprintf("term %s is not supported; random-effect terms are %s", deparse1(expr),
               supported_terms_text), call. = FALSE)
}

# The right-hand side without its random terms, and the random terms in
# order. "+" is followed on both sides, "-" on its left side only.
split_random_terms <- function(rhs, env = parent.frame()) {
  found <- list()
  strip <- function(e) {
    if (is_random_term(e)) {
      found[[length(found) + 1L]] <<- e
      return(NULL)
    }
    if (is_unsupported_term(e, env)) unsupported_term_error(e)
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
      stop("random-effect terms must be written as (lhs | group), (lhs || group) or ",
           "us(), diag(), cs() of (lhs | group); ",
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
# or "structured"), and the formula of the model frame. A bar term carries
# its covariance ("us", "diag" or "cs") and whether it was written as a
# covariance term (us(), diag(), cs()) or as "(lhs | g)", "(lhs || g)".
parse_model_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("formula must be a two-sided formula such as y ~ x + (1 | g)", call. = FALSE)
  env <- environment(formula)
  parts <- split_random_terms(formula[[3L]], env)
  fixed <- stats::as.formula(call("~", formula[[2L]], parts$fixed), env = env)
  random <- lapply(parts$random, function(e) {
    if (is_structured_term(e)) {
      if (length(e) < 2L)
        stop(sprintf("%s needs its variable as first argument", deparse1(e)), call. = FALSE)
      return(list(kind = "structured", expr = series_without_intercept(e), label = deparse1(e),
                  name = as.character(e[[1L]])))
    }
    written <- if (is_covariance_term(e)) as.character(e[[1L]])
    bar <- e[[2L]]
    independent <- identical(bar[[1L]], as.name("||"))
    list(kind = "bar", expr = e, covariance = written %||% if (independent) "diag" else "us",
         written = written, lhs = bar[[2L]], groups = grouping_expressions(bar[[3L]]))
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

# glmmTMB writes a series as ar1(factor(t) + 0 | g): the time variable
# without the intercept its model matrix would have. The term keeps the
# time variable alone; anything else left of the bar is an error.
series_without_intercept <- function(e) {
  first <- e[[2L]]
  if (!is_series_call(first)) return(e)
  time <- drop_intercept_terms(first[[2L]])
  if (length(time) != 1L)
    stop(sprintf("%s: the left of | must be one time variable, as in %s(factor(t) + 0 | g)",
                 deparse1(e), as.character(e[[1L]])), call. = FALSE)
  first[[2L]] <- time[[1L]]
  e[[2L]] <- first
  e
}

# The summands of a model-formula expression other than 0, 1 and -1.
drop_intercept_terms <- function(e) {
  is_intercept <- function(x) is.numeric(x) && length(x) == 1L && x %in% c(0, 1)
  if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L)
    return(c(drop_intercept_terms(e[[2L]]), drop_intercept_terms(e[[3L]])))
  if (is.call(e) && identical(e[[1L]], as.name("-")) && is_intercept(e[[length(e)]]))
    return(if (length(e) == 3L) drop_intercept_terms(e[[2L]]) else list())
  if (is.call(e) && identical(e[[1L]], as.name("(")))
    return(drop_intercept_terms(e[[2L]]))
  if (is_intercept(e)) return(list())
  list(e)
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
