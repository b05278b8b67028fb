# The coordinates the outer optimisation moves in: a subset of the library's
# parameter vector (the others, such as the offset's coefficient, held at
# their start values), optionally with one linear combination of the
# parameters held at a value. A constraint a'x = value is kept by solving
# it for the coordinate with the largest |a_j|, so a fixed effect on the
# user's scale (a row of the map from the scaled design) or a log standard
# deviation can be held fixed while everything else is optimised.
#
# list(start, full(p) -> full parameter vector, pull(g) -> gradient in p).

free_coordinates <- function(full_start, free) {
  list(start = full_start[free],
       full = function(p) {
         x <- full_start
         x[free] <- p
         x
       },
       pull = function(g) g[free])
}

constrained_coordinates <- function(full_start, free, a, value) {
  pivot <- free[which.max(abs(a[free]))]
  if (!(abs(a[pivot]) > 0))
    stop("the constraint does not involve any free parameter", call. = FALSE)
  rest <- setdiff(free, pivot)
  full <- function(p) {
    x <- full_start
    x[rest] <- p
    x[pivot] <- 0
    x[pivot] <- (value - sum(a * x)) / a[pivot]
    x
  }
  list(start = full_start[rest], full = full,
       pull = function(g) g[rest] - g[pivot] * a[rest] / a[pivot])
}

# The Hessian H (over the `free` entries of the full vector) in the
# coordinates: T'HT, T the Jacobian of the (affine) map to the full vector.
coordinate_hessian <- function(coords, H, free) {
  origin <- numeric(length(coords$start))
  base <- coords$full(origin)[free]
  T <- vapply(seq_along(origin), function(j) {
    e <- origin
    e[j] <- 1
    coords$full(e)[free] - base
  }, numeric(length(free)))
  crossprod(T, H %*% T)
}
