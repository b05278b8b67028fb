# The random-effect terms that a re.form argument keeps (lme4's convention):
# NULL keeps every term, NA or ~0 none, and a formula the terms written in
# it, as they are written in the model formula.

re_form_terms <- function(object, re.form) {
  n <- length(object$re_terms)
  if (is.null(re.form)) return(rep(TRUE, n))
  if (length(re.form) == 1L && !is.language(re.form) && is.na(re.form)) return(rep(FALSE, n))
  if (!inherits(re.form, "formula"))
    stop("re.form must be NULL (all random effects), NA or ~0 (none), or a formula of random-effect terms such as ~ (1 | g)",
         call. = FALSE)
  rhs <- re.form[[length(re.form)]]
  if (isTRUE(rhs == 0)) return(rep(FALSE, n))
  parts <- split_random_terms(rhs, environment(re.form))
  if (!isTRUE(parts$fixed == 1) && !isTRUE(parts$fixed == 0))
    stop(sprintf("re.form has terms that are not random-effect terms: %s",
                 deparse1(parts$fixed)), call. = FALSE)
  fitted <- unlist(lapply(object$parsed$random, function(r)
    if (r$kind == "structured") r$label else bar_term_keys(r$expr)))
  if (length(fitted) != n)
    stop("re.form with a formula is not available for this model", call. = FALSE)
  wanted <- unlist(lapply(parts$random, function(e)
    if (is_structured_term(e)) deparse1(e) else bar_term_keys(e)))
  unknown <- setdiff(wanted, fitted)
  if (length(unknown))
    stop(sprintf("re.form: %s %s not among the random-effect terms of the fit (%s)",
                 paste(unknown, collapse = ", "), if (length(unknown) > 1L) "are" else "is",
                 paste(fitted, collapse = ", ")), call. = FALSE)
  fitted %in% wanted
}

# One key per grouping of a bar term, as written: "(lhs | a)" and
# "(lhs | a:b)" for (lhs | a/b), "us(lhs | g)" for a covariance term.
bar_term_keys <- function(e) {
  wrapper <- if (!is_bar_term(e)) as.character(e[[1L]])
  bar <- e[[2L]]
  vapply(grouping_expressions(bar[[3L]]), function(g) {
    inner <- sprintf("%s %s %s", deparse1(bar[[2L]]), as.character(bar[[1L]]), deparse1(g))
    if (is.null(wrapper)) sprintf("(%s)", inner) else sprintf("%s(%s)", wrapper, inner)
  }, "")
}
