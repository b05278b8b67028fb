# Random walks of order one and two over the sorted distinct values of a
# numeric variable (spacing-weighted) or the levels of a factor (unit
# spacing); their effects are constrained to the range of the structure.

# Node positions and labels, and the node of each observation. Dates and
# date-times are numeric underneath and keep their printed labels. `values`
# adds nodes that need not be observed (times to forecast or interpolate);
# their effects follow from the walk and are reported like the others.
walk_nodes <- function(time, label, min_nodes, values = NULL) {
  check_no_na(time, "time", label)
  if (is.factor(time)) {
    if (!is.null(values))
      term_abort(label, "values cannot be given for a factor: its levels (used or not) are the nodes")
    nodes <- list(node = as.integer(time), positions = seq_len(nlevels(time)),
                  labels = levels(time))
  } else {
    check_walk_times(time, "time", label)
    all_times <- time
    if (!is.null(values)) {
      if (!length(values) || anyNA(values)) term_abort(label, "values must be times without NA")
      check_walk_times(values, "values", label)
      if (!identical(oldClass(values), oldClass(time)))
        term_abort(label, "values must be of the same kind as time (%s), not %s",
                   describe_value(time), describe_value(values))
      all_times <- c(time, values)
    }
    t <- as.numeric(unclass(all_times))
    positions <- sort(unique(t))
    # values apart by rounding only would be nodes tied by a huge precision
    close <- which(diff(positions) <= 1e-10 * (positions[length(positions)] - positions[1L]))
    if (length(close))
      term_abort(label, "time values %s and %s are distinct but closer than 1e-10 of the range; round time or use a factor",
                 format(positions[close[1L]], digits = 17), format(positions[close[1L] + 1L], digits = 17))
    nodes <- list(node = match(t[seq_along(time)], positions), positions = positions,
                  labels = as.character(all_times[match(positions, t)]))
  }
  if (length(nodes$positions) < min_nodes)
    term_abort(label, "time needs at least %d distinct values (or factor levels), not %d",
               min_nodes, length(nodes$positions))
  nodes
}

# Times are numeric positions, dates or date-times, all finite.
check_walk_times <- function(time, arg, label) {
  if (!is.numeric(unclass(time)) || !is.null(dim(time)))
    term_abort(label, "%s must be numeric positions, dates or a factor with levels in time order, not %s",
               arg, describe_value(time))
  if (!all(is.finite(as.numeric(unclass(time)))))
    term_abort(label, "%s must not contain infinite values", arg)
}

# Sparse matrix with rows j = 1..m holding a[j], b[j], c[j] in columns
# j, j + 1, j + 2 (c may be left out for two-point rows).
stencil_rows <- function(n, a, b, c = NULL) {
  m <- length(a)
  width <- if (is.null(c)) 2L else 3L
  sparseMatrix(i = rep(seq_len(m), width), j = seq_len(m) + rep(seq_len(width) - 1L, each = m),
               x = c(a, b, c), dims = c(m, n))
}

# First differences scaled by the spacing h give a Wiener process at the
# nodes: increment variance sd^2 * h. On integers with gaps this is exactly
# the unit-step walk on every integer, with the unobserved ones integrated out.
# The effects sum to zero over the nodes.
re_term_rw1 <- function(time, scale.model = FALSE, values = NULL, label = NULL) {
  names <- term_names("rw1", "time", substitute(time), label)
  check_flag(scale.model, sprintf("%s: scale.model", names$label), NULL)
  nodes <- walk_nodes(time, names$label, min_nodes = 2L, values)
  n <- length(nodes$positions)
  h <- diff(nodes$positions)
  D <- stencil_rows(n, rep(-1, n - 1L), rep(1, n - 1L))
  Q0 <- Matrix::crossprod(D, Matrix::Diagonal(x = 1 / h) %*% D)
  if (scale.model) Q0 <- generalised_variance(Q0, matrix(1, n, 1L)) * Q0
  intrinsic_re_term(names, nodes$node, nodes$labels, Q0, null_space_of(matrix(1, n, 1L), 1L),
                    function() sum_to_zero_basis(seq_len(n)))
}

# Second differences as differences of consecutive slopes, with variance
# sd^2 * (h_j + h_{j+1}) / 2: unit spacing gives the usual second-order
# walk, and constants and linear functions of the positions stay in the null
# space for any spacing. The effects are orthogonal to 1 and to the
# positions, so the linear trend is left to the fixed effects.
re_term_rw2 <- function(time, scale.model = FALSE, values = NULL, label = NULL) {
  names <- term_names("rw2", "time", substitute(time), label)
  check_flag(scale.model, sprintf("%s: scale.model", names$label), NULL)
  nodes <- walk_nodes(time, names$label, min_nodes = 3L, values)
  n <- length(nodes$positions)
  h <- diff(nodes$positions)
  h1 <- h[-(n - 1L)]
  h2 <- h[-1L]
  D2 <- stencil_rows(n, 1 / h1, -(1 / h1 + 1 / h2), 1 / h2)
  Q0 <- Matrix::crossprod(D2, Matrix::Diagonal(x = 2 / (h1 + h2)) %*% D2)
  # centred and scaled positions span the same null space, better conditioned
  null_space <- cbind(1, (nodes$positions - mean(nodes$positions)) / stats::sd(nodes$positions))
  if (scale.model) Q0 <- generalised_variance(Q0, null_space) * Q0
  # the first and last nodes pin the constant and the slope
  intrinsic_re_term(names, nodes$node, nodes$labels, Q0, null_space_of(null_space, c(1L, n)),
                    function() complement_basis(null_space))
}
