# Maximising the Laplace log likelihood over the free parameters (the
# scaled fixed effects and the log-scale hyper-parameters; the offset's
# coefficient is held at 1), then polishing the optimum by Newton steps
# with the Hessian from forward differences of the exact gradient.

# An evaluator of the Laplace log likelihood at coordinates p (see
# R/frontend_coordinates.R) with warm-started inner optimisations, the first
# from `gamma` (zeros by default); `$at(p)` returns list(value, gradient,
# gamma, status, inner_hessian) with the gradient in the coordinates and the
# inner Hessian at the mode (for the conditional sds of the effects).
laplace_evaluator <- function(pack, coords, inner_control, gamma = NULL, bounds = NULL) {
  check_laplace_pack(pack, sys.call())
  inner_control <- check_control(inner_control, sys.call())
  state <- new.env(parent = emptyenv())
  state$gamma <- if (is.null(gamma)) numeric(pack@sizes[["gamma"]]) else gamma
  state$evaluations <- 0L
  full <- coords$full
  # full_output: the result also gives the profile Hessian (the outer Hessian
  # and dU), which the light one skips; the fit asks for it at its start only.
  eval_at <- function(p, gamma = state$gamma, full_output = FALSE) {
    state$evaluations <- state$evaluations + 1L
    r <- if (!has_random_effects(pack)) fixed_only_opt(pack, full(p), full_output)
      else run_inner_opt(pack, full(p), gamma, inner_control, full_output = full_output)
    value <- r$log_lik
    grad <- if (is.null(r$deriv)) rep(NA_real_, length(p)) else coords$pull(r$deriv$d_log_lik)
    list(value = if (is.null(value) || !is.finite(value)) NA_real_ else value,
         gradient = grad, gamma = r$inner_opt$solution, status = r$inner_opt$status,
         converged = isTRUE(r$inner_opt$converged), par = p,
         inner_hessian = r$hessian$inner,
         profile_hessian = function() profile_hessian(r))
  }
  infeasible <- function(p, status)
    list(value = NA_real_, gradient = rep(NA_real_, length(p)), gamma = state$gamma,
         status = status, par = p)
  at <- function(p, full_output = FALSE) {
    # (the search's answer is usually its best point, not its last one)
    for (seen in list(state$last, state$best))
      if (!is.null(seen) && identical(seen$par, p)) return(seen)
    res <- if (outside(bounds, full(p))) infeasible(p, "outside the bounds of a hyper-parameter")
      else tryCatch(suppressWarnings(eval_at(p, full_output = full_output)),
                    error = function(e) infeasible(p, inner_failure_text(conditionMessage(e))))
    if (is.finite(res$value) && all(is.finite(res$gradient))) {
      state$gamma <- res$gamma
      if (is.null(state$best) || res$value > state$best$value) state$best <- res
    }
    state$last <- res
    res
  }
  # Hessian of the log likelihood without the log-determinant's second
  # derivatives: the joint density's Hessian in the parameters with the
  # random effects profiled out, -(H_pp - B' H^-1 B), from a full inner_opt()
  # result.
  profile_hessian <- function(r) {
    if (is.null(r$dU)) return(matrix(NA_real_, length(coords$start), length(coords$start)))
    n_beta <- pack@sizes[["beta"]]
    n_gamma <- pack@sizes[["gamma"]]
    phi <- c(seq_len(n_beta), n_beta + n_gamma + seq_len(pack@sizes[["theta"]]))
    H <- r$hessian$outer
    H_pp <- as.matrix(H[phi, phi])
    B <- as.matrix(H[n_beta + seq_len(n_gamma), phi])
    H_full <- -(H_pp + crossprod(B, r$dU))
    crossprod(coords$T, H_full %*% coords$T)
  }
  list(at = at, full = full, state = state, eval_at = eval_at)
}

# Bounds of the full parameter vector, list(lower, upper): hyper-parameters
# beyond which a term cannot be evaluated reliably (bym2's logit phi, where
# the precision of the unstructured part becomes numerically infinite).
outside <- function(bounds, x) {
  !is.null(bounds) && (any(x < bounds$lower) || any(x > bounds$upper))
}

# Hessian of the log likelihood by forward differences of its gradient from
# an evaluated point `at` (list(par, gradient, gamma)): one evaluation per
# parameter, each warm-started from the random effects at `at`. The
# gradient is exact and its sums do not depend on the thread count, so the
# differences carry only the step's own O(step) error.
difference_hessian <- function(ev, at, box = NULL, step = 1e-4) {
  p <- at$par
  n <- length(p)
  H <- matrix(NA_real_, n, n)
  for (j in seq_len(n)) {
    h <- step * max(1, abs(p[j]))
    # (backwards where the step would leave the box)
    if (!is.null(box) && p[j] + h > box$upper[j]) h <- -h
    moved <- p
    moved[j] <- moved[j] + h
    g <- tryCatch(ev$eval_at(moved, at$gamma)$gradient, error = function(e) NA_real_)
    H[, j] <- (g - at$gradient) / h
  }
  (H + t(H)) / 2
}

# The trust-region optimiser reports its failures with its source file and
# line ("Exception in File .../CG-base.h at Line 253. Reason : ..."): only the
# reason means something to the user.
inner_failure_text <- function(msg) {
  reason <- regmatches(msg, regexec("Reason *: *([^\n]*)", msg))[[1L]]
  if (length(reason) == 2L && grepl("Exception in File", msg, fixed = TRUE))
    sprintf("the optimisation over the random effects failed: %s", trimws(reason[2L]))
  else msg
}

# Why the first evaluation failed, in the user's terms: the inner
# optimiser's own status, or, when it reports success, which result was not
# finite.
start_failure <- function(first) {
  if (!identical(first$status, "Success") && !is.null(first$status)) return(first$status)
  what <- if (!is.finite(first$value)) "the log likelihood" else "its gradient"
  sprintf("%s is not finite there (are the response or the covariates extreme, e.g. near the largest double?)",
          what)
}

# Upper triangular R with R'R = -H when H is negative definite; otherwise
# a diagonal scaling by the curvatures (or none where they are unusable).
preconditioner <- function(H) {
  # (eigenvalues a rounding error below 0 can still fail the factorisation)
  if (is_negative_definite(H)) {
    R <- tryCatch(chol(-H), error = function(e) NULL)
    if (!is.null(R)) return(R)
  }
  d <- if (all(is.finite(diag(H)))) sqrt(abs(diag(H))) else rep(1, nrow(H))
  d[!(d > 1e-8)] <- 1
  diag(d, nrow(H))
}

# (a 0 x 0 Hessian, of a model with nothing to estimate, is)
is_negative_definite <- function(H) {
  all(is.finite(H)) &&
    (!length(H) || all(eigen(H, symmetric = TRUE, only.values = TRUE)$values < 0))
}

# Newton steps p - H^-1 g from an evaluated point `best` with the Hessian
# H, negative definite over the coordinates not held at a bound of the box
# (these stay), while their gradient exceeds a thousandth of grad_tol.
# Near the optimum a step gains g' (-H)^-1 g / 2 in the log likelihood,
# far less than the value resolves: inner optimisations from different
# starts give values that differ by about 1e-13 relative, and one whose
# trust region collapses at an optimum by more (its log-determinant moves
# with the remaining error of the mode). So a step is judged by that
# decrement, which it must reduce, and the value guards only against a
# real loss (more than newton_value_slack relative).
newton_polish <- function(ev, best, H, control, box) {
  free <- !active_bounds(best$par, best$gradient, box)
  H <- H[free, free, drop = FALSE]
  decrement <- function(point) {
    g <- point$gradient[free]
    d <- tryCatch(-sum(g * solve(H, g)), error = function(e) NA_real_)
    if (is.finite(d)) d else Inf
  }
  for (step in seq_len(control$newton_steps)) {
    if (max(abs(best$gradient[free])) < control$grad_tol * 1e-3) break
    step_to <- best$par
    step_to[free] <- tryCatch(best$par[free] - solve(H, best$gradient[free]),
                              error = function(e) NA_real_)
    if (anyNA(step_to)) break
    candidate <- ev$at(pmin(pmax(step_to, box$lower), box$upper))
    slack <- newton_value_slack * max(1, abs(best$value))
    if (!is.finite(candidate$value) || !all(is.finite(candidate$gradient)) ||
        candidate$value < best$value - slack || !(decrement(candidate) < decrement(best)))
      break
    best <- candidate
  }
  best
}

# A fall of the log likelihood smaller than this (relative) is not a loss
# that a Newton step near the optimum is refused for: likelihood ratios and
# information criteria do not see it.
newton_value_slack <- 1e-9

fit_laplace <- function(pack, coords, control, gamma = NULL, hessian = NULL, bounds = NULL) {
  ev <- laplace_evaluator(pack, coords, control$inner, gamma, bounds)
  start <- coords$start
  # (the Hessian a caller passes is only looked at when there is something
  # to precondition: without free coordinates it may not be computable)
  first <- ev$at(start, full_output = length(start) > 0 && is.null(hessian))
  if (!is.finite(first$value) || !all(is.finite(first$gradient)))
    stop(sprintf("the Laplace log likelihood cannot be evaluated at the starting values: %s",
                 start_failure(first)), call. = FALSE)
  if (!length(start))
    return(list(par = start, full = ev$full(start), log_lik = first$value,
                gradient = first$gradient, gamma = first$gamma, hessian = matrix(0, 0L, 0L),
                inner_hessian = first$inner_hessian,
                inner_status = first$status, inner_converged = first$converged,
                outer = list(convergence = 0L, message = "no free parameter", iterations = 0L,
                             evaluations = c("function" = 1L, gradient = 1L)),
                evaluations = ev$state$evaluations))
  started <- proc.time()[["elapsed"]]
  # Precondition: in q with p = start + M q and unit curvature at the start
  # (-H0 = R'R, M = R^-1 apart from the bounded coordinates, see
  # search_scaling()), which spares the quasi-Newton search most of its
  # iterations when fixed effects and variance parameters are strongly
  # correlated. A refit near a known optimum passes that optimum's Hessian.
  box <- coordinate_box(coords, bounds)
  scaling <- search_scaling(if (is.null(hessian)) first$profile_hessian() else hessian,
                            start, box)
  iteration <- 0L
  probe <- bound_probe(box, ev$at)
  objective <- function(q) {
    r <- ev$at(scaling$to_par(q))
    if (is.finite(r$value)) -r$value else Inf
  }
  gradient <- function(q) {
    r <- ev$at(scaling$to_par(q))
    iteration <<- iteration + 1L
    if (control$verbose) {
      cat(sprintf("outer %4d  log lik %.6f  max|grad| %.3g  %.1f s\n", iteration, r$value,
                  max(abs(r$gradient)), proc.time()[["elapsed"]] - started))
    }
    jump <- probe$check(r)
    if (!is.null(jump))
      stop(structure(class = c("tessivorn_search_restart", "error", "condition"),
                     list(message = "search restarts at a bound", call = NULL, point = jump)))
    -scaling$gradient(r$gradient)
  }
  outer <- utils::modifyList(list(eval.max = 400, iter.max = 300), control$outer)
  # points where the inner problem fails are infeasible (objective Inf):
  # nlminb shortens its step, and its note about them is not the user's concern
  search <- function(from) withCallingHandlers(
    tryCatch(stats::nlminb(from, objective, gradient, control = outer,
                           lower = scaling$lower, upper = scaling$upper),
             tessivorn_search_restart = function(restart) restart),
    warning = function(w)
      if (grepl("NA/NaN function evaluation", conditionMessage(w), fixed = TRUE))
        invokeRestart("muffleWarning"))
  opt <- search(numeric(length(start)))
  # (a restart happens at most once per bounded coordinate and side)
  while (inherits(opt, "tessivorn_search_restart"))
    opt <- search(pmin(pmax(scaling$to_q(opt$point$par), scaling$lower), scaling$upper))
  # iterations of all runs (one gradient each)
  opt$iterations <- iteration
  opt$par <- scaling$to_par(opt$par)
  searched <- proc.time()[["elapsed"]]
  best <- ev$at(opt$par)
  # A search that ends where the inner problem fails falls back on the best
  # point it evaluated, not on the start.
  if (!is.finite(best$value)) best <- ev$state$best
  best <- snap_to_bounds(ev, best, box)

  # Newton polishing: the quasi-Newton search stops on a relative change of
  # the objective; Newton steps with the Hessian at its optimum bring the
  # gradient down. The Hessian is recomputed only when the steps moved far.
  H <- difference_hessian(ev, best, box)
  polished_from <- best$par
  free <- !active_bounds(best$par, best$gradient, box)
  if (is_negative_definite(H[free, free, drop = FALSE])) {
    best <- newton_polish(ev, best, H, control, box)
    if (max(abs(best$par - polished_from)) > 1e-3)
      H <- difference_hessian(ev, best, box)
  }
  # how long the search took and what followed it (polishing, covariance)
  opt$seconds <- c(search = searched - started, after = proc.time()[["elapsed"]] - searched)
  list(par = best$par, full = ev$full(best$par), log_lik = best$value,
       gradient = best$gradient, gamma = best$gamma, hessian = H,
       at_bound = active_bounds(best$par, best$gradient, box), box = box,
       inner_hessian = best$inner_hessian,
       inner_status = best$status, inner_converged = best$converged, outer = opt,
       evaluations = ev$state$evaluations)
}
