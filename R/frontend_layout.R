# The parameter layout of a model structure: the parameters the outer
# search moves (the library's fixed effects, in the coefficients of the
# scaled designs, and its hyper-parameters), laid out as `par` =
# c(library beta, library theta), in named blocks with glmmTMB's names:
#   beta      fixed effects of the conditional model
#   betazi    fixed effects of the zero-inflation model
#   betadisp  the log dispersion (log sigma, log phi)
#   theta     log standard deviations of the random effects
#   hyper     the other hyper-parameters of structured terms (correlation,
#             autocorrelation, mixing; on their unconstrained scale)
#   offset    the offset's coefficient, held at 1 (not reported)
# Every reported parameter is one row of J: reported = J %*% par.

# layout: list(par = data.frame(block, name) per entry of par, reported:
# the rows of par that are reported, J, n_beta (the library's beta size)).
parameter_layout <- function(blocks, n_beta) {
  blocks <- Filter(Negate(is.null), blocks)
  par <- do.call(rbind, lapply(blocks, function(b)
    data.frame(block = rep(b$block, length(b$names)), name = b$names,
               stringsAsFactors = FALSE)))
  reported <- which(par$block != "offset")
  maps <- lapply(blocks, function(b) if (b$block != "offset") as.matrix(b$map))
  J <- matrix(0, length(reported), nrow(par))
  J[, reported] <- as.matrix(Matrix::bdiag(maps[lengths(maps) > 0L]))
  dimnames(J) <- list(par$name[reported], NULL)
  list(par = par, reported = reported, J = J, n_beta = n_beta)
}

# One block: `names` its reported names, `map` the square matrix from the
# library's parameters of the block to the reported ones.
layout_block <- function(block, names, map = diag(1, length(names))) {
  list(block = block, names = names, map = map)
}

reported_values <- function(layout, par) {
  stats::setNames(drop(layout$J %*% par), rownames(layout$J))
}

# Reported values by block, e.g. reported_block(layout, r, "beta").
reported_block <- function(layout, r, block) {
  r[layout$par$block[layout$reported] == block]
}

# par from reported values r, with the entries that are not reported (the
# offset's coefficient) at 1.
par_from_reported <- function(layout, r) {
  par <- rep(1, nrow(layout$par))
  par[layout$reported] <- reported_inverse(layout) %*% r
  par
}

# The inverse of the square block of J on the reported parameters (0 x 0
# for a model without any, which solve() refuses).
reported_inverse <- function(layout) {
  J <- layout$J[, layout$reported, drop = FALSE]
  if (!length(J)) J else solve(J)
}

# Reported start values with the user's `start` list (values by block name,
# on the reported scale) in place of the automatic ones.
apply_start <- function(layout, r0, start) {
  if (is.null(start)) return(r0)
  blocks <- layout$par$block[layout$reported]
  check_block_list(start, blocks, "start")
  for (name in names(start)) {
    value <- start[[name]]
    n <- sum(blocks == name)
    if (!is.numeric(value) || length(value) != n || !all(is.finite(value)))
      stop(sprintf("start$%s must be %d finite number%s (%s), not %s", name, n,
                   if (n == 1L) "" else "s", paste(names(r0)[blocks == name], collapse = ", "),
                   paste(format(value), collapse = " ")), call. = FALSE)
    r0[blocks == name] <- value
  }
  r0
}

check_block_list <- function(x, blocks, what) {
  if (!is.list(x) || (length(x) && is.null(names(x))) || any(names(x) == ""))
    stop(sprintf("%s must be a named list by parameter block (%s)", what,
                 paste(unique(blocks), collapse = ", ")), call. = FALSE)
  bad <- setdiff(names(x), blocks)
  if (length(bad))
    stop(sprintf("%s: unknown parameter block%s %s; this model has %s", what,
                 if (length(bad) > 1L) "s" else "", paste(bad, collapse = ", "),
                 paste(unique(blocks), collapse = ", ")), call. = FALSE)
}

# The free coordinates of the reported parameters under glmmTMB's map
# convention: map$<block> is a factor (or vector) with one entry per
# parameter of the block; NA holds the parameter at its start, equal levels
# share one value. Returns E (one column per free coordinate; a reported
# parameter is E %*% p plus its fixed value) and the fixed flags.
map_matrix <- function(layout, map) {
  blocks <- layout$par$block[layout$reported]
  n <- length(blocks)
  key <- as.character(seq_len(n))
  if (!is.null(map)) {
    check_block_list(map, blocks, "map")
    for (name in names(map)) {
      f <- map[[name]]
      rows <- which(blocks == name)
      if (length(f) != length(rows))
        stop(sprintf("map$%s must have %d entr%s (one per parameter: %s), not %d", name,
                     length(rows), if (length(rows) == 1L) "y" else "ies",
                     paste(rownames(layout$J)[rows], collapse = ", "), length(f)),
             call. = FALSE)
      f <- as.character(f)
      key[rows] <- ifelse(is.na(f), NA_character_, paste0(name, ":", f))
    }
  }
  levels <- unique(key[!is.na(key)])
  E <- outer(key, levels, `==`) * 1
  E[is.na(E)] <- 0
  dimnames(E) <- list(rownames(layout$J), NULL)
  list(E = E, fixed = is.na(key))
}

# Affine coordinates of par: par = origin + T p. `pull` takes a gradient in
# par to one in p.
affine_coordinates <- function(origin, T, start) {
  list(start = start, origin = origin, T = T,
       full = function(p) origin + drop(T %*% p),
       pull = function(g) drop(crossprod(T, g)))
}

# The coordinates of a model structure's search through `par`: the reported
# parameters of fixed (mapped NA) entries and the offset's coefficient keep
# their values in par, shared ones move together.
layout_coordinates <- function(layout, mapped, par) {
  E <- mapped$E
  if (!any(mapped$fixed) && ncol(E) == nrow(E)) {
    # nothing held or shared: the coordinates are the library's parameters
    T <- diag(1, nrow(layout$par))[, layout$reported, drop = FALSE]
    origin <- par
    origin[layout$reported] <- 0
    return(affine_coordinates(origin, T, par[layout$reported]))
  }
  r <- reported_values(layout, par)
  # a free coordinate starts at the value of the first parameter it moves
  start <- unname(r[apply(E, 2L, function(e) which(e > 0)[1L])])
  Jinv <- reported_inverse(layout)
  T <- matrix(0, nrow(layout$par), ncol(E))
  T[layout$reported, ] <- Jinv %*% E
  # the origin holds the fixed parameters (and the offset's coefficient)
  origin <- par
  origin[layout$reported] <- Jinv %*% ifelse(mapped$fixed, r, 0)
  affine_coordinates(origin, T, start)
}

# The coordinates with one more linear combination held: a'x = value for
# x = coords$full(p), kept by solving for the coordinate with the largest
# weight. `$jacobian` maps the new coordinates' steps to the old ones'.
constrain_coordinates <- function(coords, a, value) {
  u <- drop(crossprod(coords$T, a))
  pivot <- which.max(abs(u))
  if (!length(pivot) || !(abs(u[pivot]) > 0))
    stop("the constraint does not involve any free parameter", call. = FALSE)
  rest <- setdiff(seq_along(u), pivot)
  K <- diag(1, length(u))[, rest, drop = FALSE]
  K[pivot, ] <- -u[rest] / u[pivot]
  shift <- numeric(length(u))
  shift[pivot] <- (value - sum(a * coords$origin)) / u[pivot]
  out <- affine_coordinates(coords$origin + drop(coords$T %*% shift), coords$T %*% K,
                            coords$start[rest])
  out$jacobian <- K
  out
}

# Where each random-effect term's parameters are: its coefficients in the
# library's gamma (b), its standard deviations and other hyper-parameters in
# the library's theta (the dispersion, when it is one, comes first; all
# standard deviations precede all other hyper-parameters).
term_layout <- function(terms, n_scale) {
  n_coef <- vapply(terms, function(t) ncol(t$Z), 1L)
  n_sd <- vapply(terms, function(t) length(t$sd_names), 1L)
  n_hyper <- vapply(terms, function(t) length(t$structure$hyper_names), 1L)
  first <- function(n, from) from + cumsum(n) - n
  b0 <- first(n_coef, 0L)
  sd0 <- first(n_sd, n_scale)
  hyper0 <- first(n_hyper, n_scale + sum(n_sd))
  lapply(seq_along(terms), function(k)
    list(b = b0[k] + seq_len(n_coef[k]), sd = sd0[k] + seq_len(n_sd[k]),
         hyper = hyper0[k] + seq_len(n_hyper[k])))
}
