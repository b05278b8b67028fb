# Maps from design columns (or a density's hyper-parameter slots) to rows of
# one block of the global parameter vector: n rows, one nonzero per column.

# Column j refers to row rows[j] (1-based).
map_from_rows <- function(rows, n) {
  k <- length(rows)
  new("dgCMatrix", i = as.integer(rows) - 1L, p = 0:k, x = rep(1, k),
      Dim = c(as.integer(n), k))
}

# `map` as the user gave it (NULL, a vector of 1-based target rows, or a
# matrix) -> "dgCMatrix" with n rows and exactly one nonzero per column.
# `n` may be NULL (then taken from the map); `default_cols` is the number of
# columns of the identity map used when `map` is NULL.
build_map <- function(map, n, default_cols, arg, n_arg, call) {
  if (is.null(map)) {
    if (is.null(n)) n <- default_cols
    if (n < default_cols)
      abort(call, "%s (%d) is smaller than the %d columns it must map; give %s",
            n_arg, n, default_cols, arg)
    return(map_from_rows(seq_len(default_cols), n))
  }
  if (is.numeric(map) && is.null(dim(map))) {
    if (is.null(n)) {
      check_indices(map, arg, .Machine$integer.max, call)
      n <- if (length(map)) max(map) else 0L
    }
    check_indices(map, arg, n, call)
    return(map_from_rows(map, n))
  }
  m <- drop0(as_dgC(map, arg, call))
  if (!is.null(n) && nrow(m) != n)
    abort(call, "nrow(%s) (%d) must equal %s (%d)", arg, nrow(m), n_arg, n)
  nnz <- diff(m@p)
  bad <- which(nnz != 1L)
  if (length(bad))
    abort(call, "%s column %d must have exactly one nonzero (got %d)", arg,
          bad[1L], nnz[bad[1L]])
  m@x <- rep(1, length(m@x))
  m
}
