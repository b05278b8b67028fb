# Bounds of the outer search. Some hyper-parameters have bounds beyond which
# their term cannot be evaluated reliably (bym2's logit phi, spde's time
# correlation); the estimate may end on one. The search takes them as box
# constraints of nlminb, so it stops at a bound instead of probing past it,
# and a component of the gradient at a bound that points outwards counts as
# converged.

# Box of the search coordinates p (full parameters x = origin + T p) from
# bounds of x: a bound of x_j whose row of T moves one coordinate alone
# bounds that coordinate. (A bound on a combination of coordinates is left
# to the evaluator, which refuses points outside.)
coordinate_box <- function(coords, bounds) {
  n <- length(coords$start)
  # (full: the index in x of each bounded coordinate, x_lower/x_upper: its
  # bounds there)
  box <- list(lower = rep(-Inf, n), upper = rep(Inf, n), full = rep(NA_integer_, n),
              x_lower = rep(-Inf, n), x_upper = rep(Inf, n))
  if (is.null(bounds)) return(box)
  for (j in which(is.finite(bounds$lower) | is.finite(bounds$upper))) {
    moves <- which(coords$T[j, ] != 0)
    if (length(moves) != 1L) next
    ends <- sort((c(bounds$lower[j], bounds$upper[j]) - coords$origin[j]) / coords$T[j, moves])
    box$lower[moves] <- max(box$lower[moves], ends[1L])
    box$upper[moves] <- min(box$upper[moves], ends[2L])
    box$full[moves] <- j
    box$x_lower[moves] <- bounds$lower[j]
    box$x_upper[moves] <- bounds$upper[j]
  }
  box
}

is_bounded <- function(box) is.finite(box$lower) | is.finite(box$upper)

# The search's own coordinates q, p = start + M q, with unit curvature at
# the start: M = R^-1 for -H = R'R (or a diagonal scaling, see
# preconditioner()). Bounded coordinates come last and the block of R among
# them is diagonal (the square roots of the diagonal of their Schur
# complement), so each bounded p_k moves with its own q_k alone and its box
# is a box of q. Returns to_par(q) (kept inside the box against rounding),
# its inverse to_q(p),
# the gradient in q from one in p, and the box of q.
search_scaling <- function(H, start, box) {
  n <- length(start)
  bounded <- is_bounded(box)
  order <- c(which(!bounded), which(bounded))
  R <- preconditioner(H[order, order, drop = FALSE])
  tail <- sum(!bounded) + seq_len(sum(bounded))
  if (length(tail) > 1L) R[tail, tail] <- diag(sqrt(colSums(R[tail, tail]^2)))
  M <- matrix(0, n, n)
  M[order, ] <- backsolve(R, diag(1, n))
  scale <- numeric(n)
  scale[order] <- diag(R)
  q_box <- function(ends) {
    q <- ifelse(bounded, (ends - start) * scale, ends)
    q[order]
  }
  list(to_par = function(q) pmin(pmax(start + drop(M %*% q), box$lower), box$upper),
       to_q = function(p) drop(R %*% (p - start)[order]),
       gradient = function(g) drop(crossprod(M, g)),
       lower = q_box(box$lower), upper = q_box(box$upper))
}

# Coordinates of p at a bound of the box with the gradient of the log
# likelihood pointing out of it: moving inwards can only lower the log
# likelihood, so these components are converged.
active_bounds <- function(p, gradient, box) {
  near <- function(end) abs(p - end) <= bound_tolerance * pmax(1, abs(end))
  ok <- is.finite(gradient)
  (is.finite(box$upper) & near(box$upper) & ok & gradient >= 0) |
    (is.finite(box$lower) & near(box$lower) & ok & gradient <= 0)
}

# How close (relative) an estimate is to a bound to be at it.
bound_tolerance <- 1e-8

# The estimates at an active bound of a fit: one row per parameter with the
# bound's value, or NULL.
bound_table <- function(fit, layout) {
  # (a fit with nothing to estimate has no at_bound)
  if (!any(fit$at_bound)) return(NULL)
  at <- which(fit$at_bound)
  j <- fit$box$full[at]
  upper <- abs(fit$full[j] - fit$box$x_upper[at]) < abs(fit$full[j] - fit$box$x_lower[at])
  data.frame(parameter = layout$par$name[j], side = ifelse(upper, "upper", "lower"),
             bound = ifelse(upper, fit$box$x_upper[at], fit$box$x_lower[at]),
             stringsAsFactors = FALSE)
}

# The note at fit time, as lme4's for a variance at zero, naming each
# parameter estimated at a bound; of class "tessivorn_bound" so that a caller
# refitting many times can muffle it.
note_bounds <- function(bounds) {
  if (is.null(bounds)) return(invisible())
  text <- sprintf("boundary fit: %s\n", paste(sprintf("%s is estimated at its %s bound %s",
                                                      bounds$parameter, bounds$side,
                                                      format(bounds$bound, digits = 6)),
                                              collapse = "; "))
  message(structure(class = c("tessivorn_bound", "message", "condition"),
                    list(message = text, call = NULL)))
}

# A bound the estimate tends to: when the log likelihood approaches its
# supremum only as a parameter runs to infinity on its own scale (bym2's
# logit phi as phi -> 1), the gradient towards the bound decays with every
# step, and a quasi-Newton search creeps up to the bound a unit at a time.
# The probe watches the search: once a bounded coordinate has moved towards
# a bound with the gradient pointing there at `bound_probe_streak`
# consecutive points, it evaluates the point with that coordinate at the
# bound (once per coordinate and side). `$check(r)` returns that point's
# evaluation when it is better than r, for the search to start again there.
bound_probe <- function(box, at) {
  streak <- integer(length(box$lower))
  previous <- NULL
  tried <- list(lower = logical(length(streak)), upper = logical(length(streak)))
  check <- function(r) {
    if (!is.finite(r$value) || !all(is.finite(r$gradient))) return(NULL)
    side <- ifelse(r$gradient > 0, "upper", "lower")
    end <- ifelse(r$gradient > 0, box$upper, box$lower)
    towards <- if (is.null(previous)) rep(TRUE, length(streak))
               else sign(r$par - previous) == sign(r$gradient) & r$par != previous
    previous <<- r$par
    streak <<- ifelse(is.finite(end) & r$gradient != 0 & towards, streak + 1L, 0L)
    ready <- which(streak >= bound_probe_streak &
                     !ifelse(side == "upper", tried$upper, tried$lower))
    if (!length(ready)) return(NULL)
    k <- ready[1L]
    tried[[side[k]]][k] <<- TRUE
    moved <- r$par
    moved[k] <- end[k]
    jump <- at(moved)
    if (is.finite(jump$value) && jump$value > r$value) jump
  }
  list(check = check)
}

# Points in a row moving towards a bound before the bound itself is tried.
bound_probe_streak <- 3L
