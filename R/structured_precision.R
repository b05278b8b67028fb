# Precisions with several hyper-parameters, Q(theta) = sum_k c_k(theta) Q_k:
# the description list(type, parts, info) that random_pack() hands to the
# library, its checks, and its construction for correlated effects, AR(1)
# series and BYM2 terms. The hyper-parameters are the theta_map columns of
# the term in this order:
#   "us"    log sd of each of the d effects per level, then d (d - 1) / 2
#           correlation parameters filling a unit lower triangular L row by
#           row below the diagonal (correlation D^-1/2 L L' D^-1/2 with
#           D = diag(L L'), as glmmTMB's unstructured covariance);
#           info = d. Effect (level l, column c) is number (c - 1) n + l.
#   "cs"    compound symmetry, the parts of "us": log sd of each of the d
#           effects, then h with common correlation
#           rho = plogis(h) (1 + a) - a, a = 1 / (d - 1); info = d >= 2.
#   "ar1"   log sd, then t with rho = t / sqrt(1 + t^2) per unit of time;
#           info = (gap, number of transitions with that gap) pairs.
#   "bym2"  log sd, then logit(phi); effects (b, z) with b the n region
#           effects and z the coefficients of the scaled intrinsic CAR
#           u = V z (parts b'b, b'V z, z'V'V z, z'R z);
#           info = (n, log det of the precision of z). With V = I and z = u
#           constrained to sum to zero in each of k connected components,
#           info = (n, log pseudo-determinant of R, k).
#   "spde"  log marginal sd, log kappa (then t of the AR(1) in time) of a
#           Matern field on mesh nodes (R/structured_spde.R);
#           info = (dimension, number of times, AR(1) flag, log det C,
#           number of nodes, kind, data of log det(kappa^2 C + G1)).

structured_types <- c("us", "cs", "ar1", "bym2", "spde")

# Number of hyper-parameters and of parts each structure needs, or an error
# naming what is wrong with info.
structured_layout <- function(type, info, n_cols, call) {
  bad <- function(what) abort(call, "precision of type \"%s\": %s", type, what)
  if (type %in% c("us", "cs")) {
    smallest <- if (type == "cs") 2 else 1
    if (length(info) != 1L || !is_whole(info) || info < smallest || info > 100)
      bad(sprintf("info must be the number of effects per level (%d to 100)", smallest))
    d <- as.integer(info)
    if (n_cols %% d != 0L) bad(sprintf("%d effects are not a multiple of %d", n_cols, d))
    n_correlations <- if (type == "cs") 1L else (d * (d - 1L)) %/% 2L
    return(list(n_hyper = d + n_correlations, n_parts = (d * (d + 1L)) %/% 2L))
  }
  if (type == "ar1") {
    if (!length(info) || length(info) %% 2L || !is_whole(info) || any(info < 1) ||
        any(info > 1e9))
      bad("info must hold pairs (gap, number of transitions) of whole numbers >= 1")
    if (sum(info[c(FALSE, TRUE)]) >= n_cols) bad("more transitions than effects")
    return(list(n_hyper = 2L, n_parts = 1L + 3L * length(info) %/% 2L))
  }
  if (type == "spde") return(spde_layout(info, n_cols, bad))
  if (!length(info) %in% 2:3 || !is_whole(info[1L]) || info[1L] < 1 || info[1L] >= n_cols ||
      !is.finite(info[2L]) ||
      (length(info) == 3L && (!is_whole(info[3L]) || info[3L] < 1 || info[3L] >= info[1L])))
    bad("info must be (number of regions, log det of the scaled structure[, number of constraints])")
  list(n_hyper = 2L, n_parts = 4L)
}

check_structured_precision <- function(precision, n_cols, call) {
  nms <- names(precision)
  if (any(!nms %in% c("type", "parts", "info")) || anyDuplicated(nms) || length(nms) != 3L)
    abort(call, "a structured precision must be list(type = , parts = , info = )")
  type <- precision$type
  if (!is.character(type) || length(type) != 1L || !type %in% structured_types)
    abort(call, "precision$type must be one of %s",
          paste0('"', structured_types, '"', collapse = ", "))
  info <- check_numeric(precision$info, "precision$info", call)
  layout <- structured_layout(type, info, n_cols, call)
  parts <- precision$parts
  if (!is.list(parts) || length(parts) != layout$n_parts)
    abort(call, "precision of type \"%s\" needs a list of %d parts", type, layout$n_parts)
  parts <- lapply(seq_along(parts), function(k) {
    Q <- to_dsC_upper(parts[[k]], sprintf("precision$parts[[%d]]", k), call)
    if (nrow(Q) != n_cols)
      abort(call, "precision$parts[[%d]] is %d x %d but gamma_map has %d columns",
            k, nrow(Q), ncol(Q), n_cols)
    if (!length(Q@x)) abort(call, "precision$parts[[%d]] has no entries", k)
    Q
  })
  list(type = type, parts = parts, info = info)
}

# Number of theta_map columns a structured precision reads.
structured_hyper_count <- function(precision) {
  structured_layout(precision$type, precision$info, nrow(precision$parts[[1L]]), NULL)$n_hyper
}

is_structured_precision <- function(precision) {
  is.list(precision) && !is.null(precision$type)
}

# Symmetric n x n matrix with value x at (i, j) and (j, i).
symmetric_part <- function(i, j, x, n) {
  upper <- i <= j
  M <- sparseMatrix(i = ifelse(upper, i, j), j = ifelse(upper, j, i), x = x,
                    dims = c(n, n), symmetric = TRUE)
  as(M, "CsparseMatrix")
}

# Parts of d correlated effects per level of n_levels levels:
# sum_l u_li u_lj for every i <= j (columns j = 1..d, rows i <= j).
unstructured_precision <- function(d, n_levels) {
  n <- d * n_levels
  levels <- seq_len(n_levels)
  parts <- list()
  for (j in seq_len(d)) for (i in seq_len(j)) {
    x <- if (i == j) 1 else 0.5
    parts[[length(parts) + 1L]] <- symmetric_part((i - 1L) * n_levels + levels,
                                                  (j - 1L) * n_levels + levels, x, n)
  }
  list(type = "us", parts = parts, info = d)
}

# Parts of AR(1) series: `first` the effects that start a series, `from`
# and `to` the effects of each transition and `gap` its length in time.
ar1_precision <- function(first, from, to, gap, n) {
  gaps <- sort(unique(gap))
  parts <- list(symmetric_part(first, first, 1, n))
  for (g in gaps) {
    k <- gap == g
    parts <- c(parts, list(symmetric_part(to[k], to[k], 1, n),
                           symmetric_part(from[k], from[k], 1, n),
                           symmetric_part(from[k], to[k], 0.5, n)))
  }
  list(type = "ar1", parts = parts, info = as.vector(rbind(gaps, tabulate(match(gap, gaps)))))
}

# Parts of BYM2 with n region effects b and coefficients z of u = V z whose
# precision R has log determinant log_det: b'b, b'V z, z'V'V z, z'R z;
# n_constraints (when z is constrained) is appended to info.
bym2_precision <- function(V, R, log_det, n_constraints = 0L) {
  n <- nrow(V)
  m <- ncol(V)
  total <- n + m
  Vt <- methods::as(V, "TsparseMatrix")
  upper_part <- function(M) {
    Mt <- methods::as(methods::as(M, "generalMatrix"), "TsparseMatrix")
    up <- Mt@i <= Mt@j
    symmetric_part(n + Mt@i[up] + 1L, n + Mt@j[up] + 1L, Mt@x[up], total)
  }
  parts <- list(symmetric_part(seq_len(n), seq_len(n), 1, total),
                symmetric_part(Vt@i + 1L, n + Vt@j + 1L, Vt@x / 2, total),
                upper_part(Matrix::crossprod(V)), upper_part(R))
  list(type = "bym2", parts = parts,
       info = c(n, log_det, if (n_constraints > 0L) n_constraints))
}
