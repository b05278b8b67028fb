# Observation groups -> the pattern matrix the observation builder reads:
# one column per group (one shard per group), row indices naming the
# group's units (observations, or strata when the model has strata).

n_obs_units <- function(data) {
  n_strata <- ncol(data@elgm_matrix)
  if (n_strata > 0L) n_strata else length(data@y)
}

obs_groups_pattern <- function(groups, data, call) {
  n_units <- n_obs_units(data)
  unit <- if (ncol(data@elgm_matrix) > 0L) "strata" else "observations"
  if (is.matrix(groups) || is(groups, "Matrix")) {
    m <- as_ngC(groups, "groups", call)
    if (nrow(m) != n_units)
      abort(call, "nrow(groups) (%d) must equal the number of %s (%d)",
            nrow(m), unit, n_units)
  } else if (is.list(groups) && !is.data.frame(groups)) {
    rows <- lapply(seq_along(groups), function(g) {
      idx <- check_indices(groups[[g]], sprintf("groups[[%d]]", g), n_units, call)
      if (anyDuplicated(idx))
        abort(call, "groups[[%d]] lists unit %d twice", g, idx[anyDuplicated(idx)] + 1L)
      sort(idx)
    })
    m <- new("ngCMatrix", i = as.integer(unlist(rows)),
             p = c(0L, cumsum(lengths(rows))),
             Dim = c(as.integer(n_units), length(rows)))
  } else if (is.atomic(groups) && is.null(dim(groups))) {
    if (length(groups) != n_units)
      abort(call, "length(groups) (%d) must equal the number of %s (%d): one group label per unit",
            length(groups), unit, n_units)
    if (anyNA(groups))
      abort(call, "groups contains NA at position %d", which(is.na(groups))[1L])
    f <- factor(groups)
    m <- sparseMatrix(i = seq_len(n_units), j = as.integer(f),
                      dims = c(n_units, nlevels(f)))
  } else {
    abort(call, "groups must be a grouping vector, a list of unit indices or a units x groups matrix, not %s",
          describe_value(groups))
  }
  if (ncol(m) < 1L) abort(call, "groups must define at least one group")
  check_group_cover(m, unit, "groups", call)
  m
}

# Each unit in exactly one group: a unit in two groups would be counted
# twice in the log likelihood, a unit in none left out of it.
check_group_cover <- function(m, unit, arg, call) {
  m <- as_ngC(m, arg, call)
  times <- tabulate(m@i + 1L, nbins = nrow(m))
  twice <- which(times > 1L)
  if (length(twice))
    abort(call, "%s puts unit %d of the %s in %d groups; each unit belongs to exactly one group",
          arg, twice[1L], unit, times[twice[1L]])
  none <- which(times == 0L)
  if (length(none))
    abort(call, "%s leaves unit %d of the %s out of every group; each unit belongs to exactly one group",
          arg, none[1L], unit)
}

# Every unit in one group: the whole observation term in one shard.
single_group_pattern <- function(n_units) {
  new("ngCMatrix", i = seq_len(n_units) - 1L, p = c(0L, as.integer(n_units)),
      Dim = c(as.integer(n_units), 1L))
}
