# spde(x, y, mesh = m): a Gaussian field with Matern covariance (alpha = 2)
# represented on the nodes of an fmesher mesh by the SPDE approach. The
# nodes are the random effects; an observation loads on the nodes of its
# triangle (interval in 1-D) with its barycentric weights. The precision is
#   Q = tau^2 (kappa^4 C + 2 kappa^2 G1 + G2),  G2 = G1 C^-1 G1,
# with C the lumped (diagonal) mass matrix and G1 the stiffness matrix.
# Because K = kappa^2 C + G1 gives Q = tau^2 K C^-1 K,
#   log det Q = n log tau^2 + log det C + 2 sum_i log(kappa^2 + lambda_i)
# with lambda_i the eigenvalues of C^-1/2 G1 C^-1/2, found once here, so the
# normalising constant is closed-form in kappa. With time = t the field
# has one copy per time step, independent or a stationary AR(1) in time.

spde_time_structures <- c("ar1", "iid")

# The finite-element matrices of a mesh, the dimension of its domain, and
# the representation of log det(kappa^2 C + G1) - log det C used by the
# density: (kind, data) with kind 0 the eigenvalues of C^-1/2 G1 C^-1/2,
# kind 1 a Chebyshev series in log kappa over the bounds of the fit.
spde_mesh_classes <- c("fm_mesh_2d", "inla.mesh", "fm_mesh_1d", "inla.mesh.1d")

spde_mesh <- function(mesh, label) {
  if (!requireNamespace("fmesher", quietly = TRUE))
    term_abort(label, "spde() needs the fmesher package; install it with install.packages(\"fmesher\")")
  d <- if (inherits(mesh, c("fm_mesh_2d", "inla.mesh"))) 2L
    else if (inherits(mesh, c("fm_mesh_1d", "inla.mesh.1d"))) 1L
    else term_abort(label, "mesh must be a mesh made by fmesher::fm_mesh_2d() or fmesher::fm_mesh_1d(), not %s",
                    describe_value(mesh))
  fem <- fmesher::fm_fem(mesh, order = 2L)
  C <- Matrix::diag(fem$c0)
  if (length(C) < 2L || any(!is.finite(C) | C <= 0))
    term_abort(label, "the mesh has no usable mass matrix (degenerate or too few nodes)")
  G1 <- Matrix::forceSymmetric(methods::as(fem$g1, "CsparseMatrix"))
  bounds <- spde_log_kappa_bounds(mesh, d)
  log_det <- if (length(C) <= spde_eigen_limit) c(0, spde_eigenvalues(C, G1))
    else c(1, bounds, spde_chebyshev(C, G1, bounds))
  list(mesh = mesh, d = d, n = length(C), C = C, G1 = G1,
       G2 = Matrix::crossprod(Matrix::Diagonal(x = 1 / sqrt(C)) %*% G1),
       log_det_C = sum(log(C)), log_det = log_det, bounds = bounds)
}

# Meshes up to this many nodes get the exact eigenvalues (a dense
# eigen-decomposition, about a second at 1,500 nodes); larger ones the
# Chebyshev series, from sparse Cholesky factorisations.
spde_eigen_limit <- 1500L

spde_eigenvalues <- function(C, G1) {
  scaled <- Matrix::Diagonal(x = 1 / sqrt(C)) %*% G1 %*% Matrix::Diagonal(x = 1 / sqrt(C))
  lambda <- eigen(as.matrix(Matrix::forceSymmetric(scaled)), symmetric = TRUE,
                  only.values = TRUE)$values
  # G1 is positive semi-definite with the constants in its null space; the
  # eigen-decomposition leaves its zero eigenvalue at rounding level, which
  # at the smallest kappa would still move the log determinant
  lambda[lambda < spde_zero_eigenvalue * max(lambda)] <- 0
  rev(lambda)
}

# Far below the smallest nonzero eigenvalue of a mesh's stiffness matrix
# relative to its largest (about (shortest edge / extent)^2), far above the
# rounding of the eigen-decomposition.
spde_zero_eigenvalue <- 1e-10

# Chebyshev coefficients of g(h) = log det(e^(2h) C + G1) - log det C on
# [lo, hi] from its values at the extrema of the Chebyshev polynomials,
# doubling their number (the old points are among the new ones) until the
# last coefficients are at the rounding level of the determinants (g is
# analytic in a strip of half-width pi / 2 around the real line, so the
# coefficients fall geometrically).
spde_chebyshev <- function(C, G1, bounds) {
  g <- function(h) {
    K <- Matrix::forceSymmetric(G1 + Matrix::Diagonal(x = exp(2 * h) * C))
    as.numeric(Matrix::determinant(K, logarithm = TRUE)$modulus) - sum(log(C))
  }
  known <- numeric(0)
  for (m in spde_chebyshev_degrees) {
    j <- 0:m
    h <- (bounds[1L] + bounds[2L]) / 2 + (bounds[2L] - bounds[1L]) / 2 * cos(pi * j / m)
    f <- numeric(m + 1L)
    old <- j %% 2L == 0L
    if (length(known)) f[old] <- known
    f[!old | !length(known)] <- vapply(h[!old | !length(known)], g, 0)
    known <- f
    f[c(1L, m + 1L)] <- f[c(1L, m + 1L)] / 2
    coef <- as.vector(cos(pi * outer(j, j) / m) %*% f) * 2 / m
    coef[c(1L, m + 1L)] <- coef[c(1L, m + 1L)] / 2
    if (max(abs(utils::tail(coef, 4L))) <= spde_chebyshev_tol * max(abs(coef))) return(coef)
  }
  coef
}

spde_chebyshev_degrees <- c(64L, 128L, 256L, 512L, 1024L)
# Relative size of the last coefficients: the rounding of sparse log
# determinants of a few thousand nodes (about 1e-13 of their size).
spde_chebyshev_tol <- 1e-12

# Locations as an n x d matrix from (x, y), a two-column matrix, or a
# single coordinate for a 1-D mesh.
spde_locations <- function(x, y, d, label) {
  loc <- if (is.null(y)) x else cbind(x, y)
  loc <- if (is.null(dim(loc))) matrix(unclass(loc), ncol = 1L) else unclass(as.matrix(loc))
  if (!is.numeric(loc))
    term_abort(label, "the coordinates must be numeric, not %s", describe_value(loc))
  if (ncol(loc) != d)
    term_abort(label, "the mesh is %d-dimensional but %d coordinate%s given", d, ncol(loc),
               if (ncol(loc) == 1L) " is" else "s are")
  bad <- which(!stats::complete.cases(loc) | !rowSums(is.finite(loc)) == d)
  if (length(bad))
    term_abort(label, "coordinates are missing or not finite at observation%s %s",
               if (length(bad) > 1L) "s" else "", row_list(bad))
  loc
}

row_list <- function(rows, max = 5L) {
  shown <- paste(utils::head(rows, max), collapse = ", ")
  if (length(rows) > max) sprintf("%s and %d more", shown, length(rows) - max) else shown
}

# Projection of locations onto the mesh nodes; `outside` gives the rows
# that fall outside the mesh.
spde_projection <- function(mesh, loc) {
  one_d <- ncol(loc) == 1L
  basis <- fmesher::fm_basis(mesh, loc = if (one_d) loc[, 1L] else loc, full = TRUE)
  A <- methods::as(methods::as(basis$A, "CsparseMatrix"), "generalMatrix")
  # interval meshes extend their end values beyond the ends: not a location
  # of the mesh either
  outside <- !basis$ok
  if (one_d) outside <- outside | loc[, 1L] < min(mesh$loc) | loc[, 1L] > max(mesh$loc)
  list(A = A, outside = which(outside))
}

# Time steps of the field: factor levels, or all whole numbers from the
# first to the last time (steps without observations are latent too).
spde_times <- function(time, label) {
  pos <- ar1_positions(time, label)$pos
  if (is.factor(time)) return(list(step = as.integer(pos), labels = levels(time), origin = 0))
  origin <- min(pos) - 1
  n_steps <- max(pos) - origin
  if (n_steps > spde_max_times)
    term_abort(label, "time spans %.0f steps; at most %d are supported", n_steps, spde_max_times)
  list(step = as.integer(pos - origin), labels = as.character(origin + seq_len(n_steps)),
       origin = origin)
}

# Far beyond any space-time model that fits in memory with a mesh of nodes.
spde_max_times <- 100000L

# Parts of the precision: (C, G1, G2) of each time step, or for AR(1)
# times their Kronecker products with (I, interior times, neighbours / 2).
spde_parts <- function(fem, n_times, ar1) {
  space <- list(Matrix::Diagonal(x = fem$C), fem$G1, fem$G2)
  upper <- function(M) to_dsC_upper(M, "spde precision part", NULL)
  if (!ar1)
    return(lapply(space, function(S) upper(if (n_times == 1L) S
                                           else Matrix::kronecker(Matrix::Diagonal(n_times), S))))
  interior <- c(0, rep(1, n_times - 2L), 0)
  steps <- seq_len(n_times - 1L)
  time <- list(Matrix::Diagonal(n_times), Matrix::Diagonal(x = interior),
               symmetric_part(steps, steps + 1L, 0.5, n_times))
  unlist(lapply(time, function(Tm) lapply(space, function(S) upper(Matrix::kronecker(Tm, S)))),
         recursive = FALSE)
}

re_term_spde <- function(x, y = NULL, mesh, time = NULL, time_structure = c("ar1", "iid"),
                         label = NULL) {
  names <- term_names("spde", "x", substitute(x), label)
  lab <- names$label
  if (missing(mesh)) term_abort(lab, "needs a mesh: spde(x, y, mesh = m)")
  time_structure <- match.arg(time_structure)
  fem <- spde_mesh(mesh, lab)
  loc <- spde_locations(x, y, fem$d, lab)
  proj <- spde_projection(mesh, loc)
  if (length(proj$outside))
    term_abort(lab, "%d location%s outside the mesh, at observation%s %s", length(proj$outside),
               if (length(proj$outside) > 1L) "s are" else " is",
               if (length(proj$outside) > 1L) "s" else "", row_list(proj$outside))
  n_obs <- nrow(loc)
  times <- if (is.null(time)) NULL else {
    if (length(time) != n_obs)
      term_abort(lab, "time has %d values but there are %d locations", length(time), n_obs)
    spde_times(time, lab)
  }
  n_times <- if (is.null(times)) 1L else length(times$labels)
  ar1 <- !is.null(times) && time_structure == "ar1"
  if (ar1 && n_times < 2L) term_abort(lab, "an AR(1) in time needs at least 2 time steps")
  A <- methods::as(proj$A, "TsparseMatrix")
  step <- if (is.null(times)) rep(1L, n_obs) else times$step
  Z <- Matrix::sparseMatrix(i = A@i + 1L, j = (step[A@i + 1L] - 1L) * fem$n + A@j + 1L,
                            x = A@x, dims = c(n_obs, fem$n * n_times))
  node <- as.character(seq_len(fem$n))
  effects <- data.frame(grpvar = lab,
                        term = if (is.null(times)) lab else rep(times$labels, each = fem$n),
                        grp = rep(node, n_times))
  hyper_names <- paste0(lab, c(".logkappa", if (ar1) ".rhopar"))
  precision <- list(type = "spde", parts = spde_parts(fem, n_times, ar1),
                    info = c(fem$d, n_times, as.numeric(ar1), fem$log_det_C, fem$n,
                             fem$log_det))
  term <- new_re_term(label = lab, grpvar = lab, Z = Z, sd_names = lab, effects = effects,
                      structure = list(precision = precision, hyper_names = hyper_names,
                                       hyper_start = c(spde_start_log_kappa(mesh, fem$d),
                                                       if (ar1) 0),
                                       hyper_bounds = rbind(fem$bounds,
                                                            if (ar1) c(-Inf, Inf))))
  term$spde <- list(mesh = mesh, d = fem$d, times = times, n_nodes = fem$n)
  term
}

spde_mesh_extent <- function(mesh, d) {
  loc <- if (d == 1L) matrix(mesh$loc, ncol = 1L) else mesh$loc[, 1:2, drop = FALSE]
  max(apply(loc, 2L, function(v) diff(range(v))))
}

# Start: a range of a fifth of the mesh's extent.
spde_start_log_kappa <- function(mesh, d) {
  log(sqrt(8 * (2 - d / 2))) - log(spde_mesh_extent(mesh, d) / 5)
}

# The range is kept within 1e-3 to 1e3 times the mesh's extent: beyond,
# the field is white noise between nodes or one constant over the whole
# mesh, and the likelihood no longer changes with the range by more than
# rounding. The AR(1) parameter is left free.
spde_range_span <- 1e3

spde_log_kappa_bounds <- function(mesh, d) {
  centre <- log(sqrt(8 * (2 - d / 2))) - log(spde_mesh_extent(mesh, d))
  centre + c(-1, 1) * log(spde_range_span)
}

# Number of hyper-parameters and parts of an "spde" precision, or an error
# naming what is wrong with info (R/structured_precision.R).
spde_layout <- function(info, n_cols, bad) {
  if (length(info) < 7L || !info[1L] %in% c(1, 2) || !is_whole(info[2L]) || info[2L] < 1 ||
      !info[3L] %in% c(0, 1) || !is.finite(info[4L]) || !is_whole(info[5L]) ||
      info[5L] < 1 || !info[6L] %in% c(0, 1))
    bad("info must be (dimension 1 or 2, number of times, AR(1) flag, log det C, number of nodes, kind, data)")
  data <- info[-(1:6)]
  if (any(!is.finite(data))) bad("the data of the log determinant must be finite")
  if (info[6L] == 0 && (length(data) != info[5L] || any(data < 0)))
    bad("kind 0 needs one eigenvalue >= 0 per node")
  if (info[6L] == 1 && (length(data) < 3L || !(data[1L] < data[2L])))
    bad("kind 1 needs (lo < hi, Chebyshev coefficients)")
  if (info[5L] * info[2L] != n_cols)
    bad(sprintf("%d nodes at %d times do not make %d effects", info[5L], info[2L], n_cols))
  if (info[3L] == 1 && info[2L] < 2) bad("an AR(1) in time needs at least 2 times")
  ar1 <- info[3L] == 1
  list(n_hyper = if (ar1) 3L else 2L, n_parts = if (ar1) 9L else 3L)
}

# Smoothness nu and log tau^2 of a field with log marginal sd log_sd and
# log kappa log_kappa in dimension d.
spde_log_tau2 <- function(d, log_sd, log_kappa) {
  nu <- 2 - d / 2
  lgamma(nu) - d / 2 * log(4 * pi) - 2 * nu * log_kappa - 2 * log_sd
}

# The coefficients of the precision parts at (log sd, log kappa[, t]).
spde_coefficients <- function(info, log_sd, h) {
  tau2 <- exp(spde_log_tau2(info[1L], log_sd, h[1L]))
  kappa2 <- exp(2 * h[1L])
  space <- c(tau2 * kappa2^2, 2 * tau2 * kappa2, tau2)
  if (info[3L] == 0) return(space)
  rho <- ar1_rho(h[2L])
  one_plus <- 1 + h[2L]^2
  as.vector(outer(space, one_plus * c(1, rho^2, -2 * rho)))
}

spde_practical_range <- function(d, log_kappa) sqrt(8 * (2 - d / 2)) * exp(-log_kappa)

# The range and, for AR(1) times, the correlation between time steps.
spde_summary <- function(info, h) {
  c(range = spde_practical_range(info[1L], h[1L]),
    rho_time = if (info[3L] == 1) ar1_rho(h[2L]))
}

# Reading spde() calls of formulas: spde(x, y, mesh), spde(coords, mesh) or
# spde(coords, mesh = m), with time = and time_structure = named. The
# coordinates and the time are variables of the data; the rest is
# evaluated in the formula's environment.
spde_call_parts <- function(expr) {
  args <- as.list(expr)[-1L]
  given <- if (is.null(names(args))) rep("", length(args)) else names(args)
  unknown <- setdiff(given[nzchar(given)], names(formals(spde)))
  if (length(unknown))
    stop(sprintf("%s: unknown argument%s %s", deparse1(expr), if (length(unknown) > 1L) "s" else "",
                 paste(unknown, collapse = ", ")), call. = FALSE)
  positional <- which(!nzchar(given))
  # spde(coords, m): two positional arguments and no named mesh
  order <- if (length(positional) == 2L && !"mesh" %in% given) c("x", "mesh")
    else setdiff(names(formals(spde)), given[nzchar(given)])
  if (length(positional) > length(order))
    stop(sprintf("%s has too many arguments", deparse1(expr)), call. = FALSE)
  given[positional] <- order[seq_along(positional)]
  names(args) <- given
  if (!"x" %in% given) stop(sprintf("%s needs coordinates", deparse1(expr)), call. = FALSE)
  if (identical(order[2L], "mesh") && length(positional) == 2L)
    args$mesh <- as.call(list(spde_positional_mesh, args$mesh, deparse1(expr)))
  list(args = args, data = which(given %in% c("x", "y", "time")))
}

# spde(a, b) reads b as the mesh of coordinates a. Written for spde(x, y)
# with the mesh forgotten, b is a coordinate: that is named as the missing
# mesh rather than left to fail as an unknown object or a wrong class.
spde_positional_mesh <- function(value, label) {
  missing_mesh <- function(why)
    stop(sprintf("%s: needs a mesh, as in spde(x, y, mesh = m) with m from fmesher::fm_mesh_2d(); the second argument %s",
                 label, why), call. = FALSE)
  mesh <- tryCatch(value, error = function(e) missing_mesh(paste0("is not a mesh (", conditionMessage(e), ")")))
  if (!inherits(mesh, spde_mesh_classes)) missing_mesh(sprintf("is %s, not a mesh", describe_value(mesh)))
  mesh
}

# Design of new locations (and times) of a fitted spde() term: rows that
# fall outside the mesh or at time steps the fit does not have are listed
# in `unknown`; rows with missing values in `missing_key`.
spde_newdata_design <- function(term, values) {
  info <- term$spde
  loc <- if (is.null(values$y)) values$x else cbind(values$x, values$y)
  loc <- if (is.null(dim(loc))) matrix(unclass(loc), ncol = 1L) else unclass(as.matrix(loc))
  if (!is.numeric(loc) || ncol(loc) != info$d)
    stop(sprintf("%s: newdata must give %d numeric coordinate%s", term$label, info$d,
                 if (info$d > 1L) "s" else ""), call. = FALSE)
  n <- nrow(loc)
  missing_key <- !stats::complete.cases(loc)
  step <- rep(1L, n)
  unknown <- character(0)
  if (!is.null(info$times)) {
    time <- values$time
    if (is.null(time)) stop(sprintf("%s: newdata must give the time", term$label), call. = FALSE)
    missing_key <- missing_key | is.na(time)
    key <- if (is.factor(time) || !is.numeric(unclass(time))) as.character(time)
      else as.character(as.numeric(unclass(time)))
    step <- match(key, info$times$labels)
    unknown <- unique(as.character(time[is.na(step) & !is.na(time)]))
  }
  ok <- !missing_key
  proj <- spde_projection(info$mesh, loc[ok, , drop = FALSE])
  rows <- which(ok)
  outside <- rows[proj$outside]
  if (length(outside)) unknown <- c(unknown, sprintf("rows %s outside the mesh", row_list(outside)))
  A <- methods::as(proj$A, "TsparseMatrix")
  keep <- !is.na(step[rows[A@i + 1L]])
  W <- Matrix::sparseMatrix(i = rows[A@i + 1L][keep],
                            j = ((step[rows[A@i + 1L]] - 1L) * info$n_nodes + A@j + 1L)[keep],
                            x = A@x[keep], dims = c(n, nrow(term$effects)))
  list(W = W, unknown = unknown, missing_key = missing_key, what = "times or locations")
}

# The dimension of each spde() field of a fit, named by its log kappa.
spde_dimensions <- function(object) {
  fields <- Filter(function(t) !is.null(t$spde), object$re_terms)
  stats::setNames(vapply(fields, function(t) t$spde$d, 1L),
                  vapply(fields, function(t) paste0(t$label, ".logkappa"), ""))
}
