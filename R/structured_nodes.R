# Nodes of structured random-effect terms: the label and grouping-variable
# name of a term, and the node of each observation (matched by name against
# a graph or precision matrix, or by node number).

# Errors of the term builders name the term as the user wrote it: they are
# called by the formula front end, whose own call would mean nothing to users.
term_abort <- function(label, fmt, ...) {
  abort(NULL, paste0("%s: ", fmt), label, ...)
}

# label and grpvar of a term. A label given by the caller wins and its first
# argument is the grouping variable; otherwise the variable is the symbol the
# builder was called with, or the argument's own name.
term_names <- function(fun, arg, expr, label) {
  if (!is.null(label)) {
    if (!is.character(label) || length(label) != 1L || is.na(label) || !nzchar(label))
      abort(NULL, "%s(): label must be a single non-empty string", fun)
    parsed <- tryCatch(str2lang(label), error = function(e) NULL)
    grpvar <- if (is.call(parsed) && length(parsed) >= 2L) deparse1(parsed[[2L]]) else label
    return(list(label = label, grpvar = grpvar))
  }
  grpvar <- if (is.symbol(expr)) as.character(expr) else arg
  list(label = sprintf("%s(%s)", fun, grpvar), grpvar = grpvar)
}

# The first observation holding NA, as an error.
check_no_na <- function(values, arg, label) {
  if (!length(values)) term_abort(label, "%s has no observations", arg)
  if (anyNA(values))
    term_abort(label, "%s is NA at observation %d", arg, which(is.na(values))[1L])
  invisible(values)
}

# Observation-to-node incidence matrix (one 1 per row).
node_incidence <- function(node, n_nodes) {
  sparseMatrix(i = seq_along(node), j = node, x = 1, dims = c(length(node), n_nodes))
}

# Node (1..n) of each observation of a graph or precision matrix with n
# nodes, and the node labels. Named nodes are matched by name; unnamed ones
# by factor level (one level per node, in order) or by node number.
match_nodes <- function(values, node_names, n, arg, what, label) {
  check_no_na(values, arg, label)
  if (!is.null(node_names)) {
    keys <- as.character(values)
    node <- match(keys, node_names)
    if (anyNA(node))
      term_abort(label, "%s has values that are not node names of %s: %s (its nodes are %s)",
                 arg, what, value_list(unique(keys[is.na(node)])), value_list(node_names))
    return(list(node = node, labels = node_names))
  }
  if (is.factor(values)) {
    if (nlevels(values) != n)
      term_abort(label, "%s has %d levels but %s has %d nodes; give %s node names to match %s by name",
                 arg, nlevels(values), what, n, what, arg)
    return(list(node = as.integer(values), labels = levels(values)))
  }
  if (!is.numeric(values) || !is.null(dim(values)))
    term_abort(label, "%s must be node numbers 1..%d, a factor with one level per node, or node names (%s has none), not %s",
               arg, n, what, describe_value(values))
  if (!is_whole(values))
    term_abort(label, "%s must hold whole node numbers 1..%d", arg, n)
  bad <- which(values < 1 | values > n)
  if (length(bad))
    term_abort(label, "%s = %s at observation %d is not a node number of %s (1..%d)",
               arg, format(values[bad[1L]]), bad[1L], what, n)
  list(node = as.integer(values), labels = as.character(seq_len(n)))
}

value_list <- function(values, max = 5L) {
  shown <- paste0('"', utils::head(values, max), '"', collapse = ", ")
  if (length(values) > max) paste0(shown, sprintf(" and %d more", length(values) - max))
  else shown
}
