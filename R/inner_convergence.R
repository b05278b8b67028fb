# Whether an inner optimisation found the optimum it reports. The optimiser's
# own status is not enough: it stops with "Success" once the gradient norm
# per random effect is below grad.tol, which also happens far from any
# optimum when the joint density keeps rising ever more slowly. With all-zero
# Poisson counts and no prior on the random effects, for instance, gamma runs
# towards -Inf: at gamma = -7.6 gradient and curvature are both about
# exp(-7.6) = 5e-4, so the gradient is "small" while the Newton step
# -g_k / H_kk still moves gamma by 1. An optimum is accepted when, besides a
# "Success" status, every Newton step along one coordinate is small:
# |g_k| / H_kk <= newton_step_tol (and H_kk > 0). For a located optimum these
# steps are of the order of grad.tol / curvature, far below the tolerance.
#
# When the trust region collapses (status "Radius of trust region is less
# than stop.trust.radius") the optimiser cannot move any more. That happens
# far from an optimum, but also at one when grad.tol asks for more than
# floating-point arithmetic gives; the point is accepted only in the second
# case: when no Newton step exceeds collapsed_step_tol, or when the decrease
# that Newton steps still promise, 1/2 sum g_k^2 / H_kk, is below what the
# optimiser can see in the value (collapsed_resolution relative rounding).

newton_step_tol <- 0.1
collapsed_step_tol <- 1e-6
collapsed_resolution <- 1e3 * .Machine$double.eps

# The verdict on a full inner_opt() result: NULL when converged, else the
# reason, a sentence naming the optimiser's status.
inner_failure <- function(fit) {
  opt <- fit$inner_opt
  status <- opt$status
  where <- sprintf("status \"%s\" after %d iterations", status, opt$iterations)
  tol <- switch(status, Success = newton_step_tol,
                "Radius of trust region is less than stop.trust.radius" = collapsed_step_tol,
                return(sprintf("the inner optimisation did not converge (%s)", where)))
  g <- fit$gradient$inner
  h <- if (is.null(fit$hessian$inner)) NULL else Matrix::diag(fit$hessian$inner)
  if (is.null(g) || is.null(h) || length(g) != length(h))
    return(NULL)
  if (!all(is.finite(g)) || !all(is.finite(h)))
    return(sprintf("the inner optimisation ended at non-finite derivatives (%s)", where))
  # The optimiser minimises the negative joint density: H is positive there.
  step <- ifelse(h > 0, abs(g) / h, Inf)
  worst <- which.max(step)
  if (step[worst] <= tol) return(NULL)
  if (status != "Success" && all(h > 0) &&
      0.5 * sum(g^2 / h) <= collapsed_resolution * max(1, abs(opt$fval)))
    return(NULL)
  detail <- sprintf(paste("a Newton step would still move random effect %d by %s",
                          "(gradient %s, curvature %s)"),
                    worst, format(step[worst], digits = 3), format(g[worst], digits = 3),
                    format(h[worst], digits = 3))
  if (status == "Success")
    sprintf(paste("the inner optimisation stopped short of an optimum (%s): %s;",
                  "the inner problem may be unbounded (e.g. no prior on the random effects)"),
            where, detail)
  else sprintf("the inner optimisation did not converge (%s): %s", where, detail)
}

# Warns about a failed inner optimisation with a condition of its own class
# (laplace_fit() treats such points as infeasible and silences it there).
warn_inner_failure <- function(reason, call) {
  warning(structure(class = c("tessivorn_inner_failure", "warning", "condition"),
                    list(message = reason, call = call)))
}
