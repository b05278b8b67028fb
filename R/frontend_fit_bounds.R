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
  scale <- numeric(n)
  scale[order] <- diag(R)
  q_box <- function(ends) {
    q <- ifelse(bounded, (ends - start) * scale, ends)
    q[order]
  }
  to_par <- function(q) {
    p <- start
    p[order] <- start[order] + backsolve(R, q)
    pmin(pmax(p, box$lower), box$upper)
  }
  list(to_par = to_par,
       to_q = function(p) drop(R %*% (p - start)[order]),
       gradient = function(g) backsolve(R, g[order], transpose = TRUE),
       lower = q_box(box$lower), upper = q_box(box$upper))
}

# Coordinates of p at a bound of the box with the gradient of the log
# likelihood pointing out of it: moving inwards can only lower the log
# likelihood, so these components are converged.
active_bounds <- function(p, gradient, box) {
  at <- toward_bounds(p, gradient, box, bound_tolerance)
  at$upper | at$lower
}

# Coordinates within `tol` (relative) of their upper / lower bound with a
# finite gradient pointing at it (strictly, when `strict`).
toward_bounds <- function(p, gradient, box, tol, strict = FALSE) {
  near <- function(end) is.finite(end) & abs(p - end) <= tol * pmax(1, abs(end))
  ok <- is.finite(gradient)
  up <- if (strict) gradient > 0 else gradient >= 0
  down <- if (strict) gradient < 0 else gradient <= 0
  list(upper = near(box$upper) & ok & up, lower = near(box$lower) & ok & down)
}

# How close (relative) an estimate is to a bound to be at it.
bound_tolerance <- 1e-8

# The search stops on a small relative step, which may leave a coordinate
# short of the bound it tends to by more than that (spde's time
# correlation 1e-5 below 100). Coordinates within bound_snap (relative) of a
# bound, with the gradient pointing there, are moved onto it when the log
# likelihood does not fall by more than the Newton polishing's slack.
snap_to_bounds <- function(ev, best, box) {
  at <- toward_bounds(best$par, best$gradient, box, bound_snap, strict = TRUE)
  up <- at$upper
  down <- at$lower
  if (!any(up | down)) return(best)
  moved <- best$par
  moved[up] <- box$upper[up]
  moved[down] <- box$lower[down]
  if (identical(moved, best$par)) return(best)
  snapped <- ev$at(moved)
  slack <- newton_value_slack * max(1, abs(best$value))
  if (is.finite(snapped$value) && all(is.finite(snapped$gradient)) &&
      snapped$value >= best$value - slack) snapped else best
}

bound_snap <- 1e-6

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
# The probe watches the search for that signature: once a bounded
# coordinate has moved towards a bound at `bound_probe_streak` consecutive
# points, the gradient pointing there and shrinking by a factor
# bound_probe_decay or more at each, and the point where the gradient would
# vanish (extrapolated along the coordinate from the last two points)
# running ahead with the search by bound_probe_lead of its step or more, it
# evaluates the point with that coordinate at the bound (once per coordinate
# and side). `$check(r)` returns that point's evaluation when it is better
# than r, for the search to start again there. (A gradient that keeps its
# size is a long way to an optimum, perhaps inside, not an approach to a
# supremum; nor is one that shrinks as the steps close in on a fixed point,
# as a search converging inside does. A probe there sent a space-time spde
# fit to the time correlation's bound, a worse optimum.)
bound_probe <- function(box, at) {
  streak <- integer(length(box$lower))
  previous <- NULL
  aim <- NULL
  tried <- list(lower = logical(length(streak)), upper = logical(length(streak)))
  check <- function(r) {
    if (!is.finite(r$value) || !all(is.finite(r$gradient))) return(NULL)
    side <- ifelse(r$gradient > 0, "upper", "lower")
    end <- ifelse(r$gradient > 0, box$upper, box$lower)
    step <- if (is.null(previous)) NULL else r$par - previous$par
    towards <- if (is.null(previous)) FALSE else
      sign(step) == sign(r$gradient) & step != 0 &
        sign(previous$gradient) == sign(r$gradient) &
        abs(r$gradient) < bound_probe_decay * abs(previous$gradient)
    # where the gradient along each coordinate would vanish, by the secant
    # (finite where `towards`: the gradient shrinks along the step)
    now_aim <- if (is.null(previous)) NULL else
      r$par - r$gradient * step / (r$gradient - previous$gradient)
    runs_ahead <- if (is.null(aim) || is.null(now_aim)) FALSE else
      is.finite(now_aim) & is.finite(aim) &
        (now_aim - aim) * sign(r$gradient) >= bound_probe_lead * abs(step)
    towards <- towards & runs_ahead
    previous <<- r
    aim <<- now_aim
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

# Points in a row moving towards a bound before the bound itself is tried,
# the factor by which the gradient shrinks at least from one to the next,
# and the fraction of a step by which the extrapolated optimum moves on at
# least (by a whole step as the gradient decays exponentially, not at all
# near the optimum of a quadratic).
bound_probe_streak <- 3L
bound_probe_decay <- 0.8
bound_probe_lead <- 0.5
