# Stationary AR(1) series at integer times: ar1(time) (one series) and
# ar1(time | g) (one independent series per level of g, shared sd and
# rho). The effects are the distinct (series, time) pairs observed, sorted
# by series and time; consecutive ones a gap of g time steps apart have
# correlation rho^g, which is exactly the AR(1) with the unobserved times
# integrated out, so the precision stays tridiagonal.

# Integer position and label of each time value: factor level numbers
# (levels are consecutive steps) or whole numbers (dates: days).
ar1_positions <- function(time, label) {
  check_no_na(time, "time", label)
  if (is.factor(time)) return(list(pos = as.integer(time), labels = as.character(time)))
  t <- unclass(time)
  if (!is.numeric(t) || !is.null(dim(t)))
    term_abort(label, "time must be whole numbers, dates or a factor with levels in time order, not %s",
               describe_value(time))
  if (!is_whole(t))
    term_abort(label, "time must be whole numbers (steps of the series) or a factor; found %s",
               format(t[!is.finite(t) | t != round(t)][1L]))
  if (any(abs(t) > 1e9)) term_abort(label, "time values beyond 1e9 are not supported")
  list(pos = as.numeric(t), labels = as.character(time))
}

re_term_ar1 <- function(time, group = NULL, group_name = NULL, label = NULL) {
  names <- term_names("ar1", "time", substitute(time), label)
  times <- ar1_positions(time, names$label)
  n_obs <- length(times$pos)
  series <- if (is.null(group)) rep(1L, n_obs) else {
    check_no_na(group, "the grouping variable", names$label)
    if (length(group) != n_obs)
      term_abort(names$label, "the grouping variable has %d values but time has %d",
                 length(group), n_obs)
    group <- droplevels(as.factor(group))
    as.integer(group)
  }
  # effects: distinct (series, time) in order; observations share them
  ord <- order(series, times$pos)
  keep <- ord[!duplicated(cbind(series, times$pos)[ord, , drop = FALSE])]
  node_series <- series[keep]
  node_pos <- times$pos[keep]
  n <- length(keep)
  node <- match(paste(series, times$pos), paste(node_series, node_pos))
  same <- node_series[-1L] == node_series[-n]
  from <- which(same)
  if (!length(from))
    term_abort(names$label, "every series has a single time point: the correlation rho is not identifiable")
  gap <- node_pos[from + 1L] - node_pos[from]
  first <- which(!duplicated(node_series))
  grpvar <- if (is.null(group)) names$grpvar else group_name %||% "group"
  effects <- if (is.null(group))
    data.frame(grpvar = grpvar, term = names$label, grp = times$labels[keep])
  else data.frame(grpvar = grpvar, term = times$labels[keep], grp = levels(group)[node_series])
  new_re_term(
    label = names$label, grpvar = grpvar, Z = node_incidence(node, n),
    sd_names = names$label, effects = effects,
    structure = list(precision = ar1_precision(first, from, from + 1L, gap, n),
                     hyper_names = paste0(names$label, ".rhopar"), hyper_start = 0))
}
