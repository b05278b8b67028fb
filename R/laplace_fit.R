# Maximum likelihood by the Laplace approximation: an outer quasi-Newton
# search over (beta, theta) with the approximation's exact gradient, each
# inner optimisation warm-started from the previous optimum.

#' Fit a model by maximising the Laplace approximation
#'
#' Maximises the Laplace approximation of the marginal log likelihood over
#' the fixed effects and hyper-parameters with \code{\link[stats]{nlminb}},
#' using the gradient from \code{\link{inner_opt}()}. The random effects of
#' each inner optimisation start from the optimum of the previous one, and
#' the value and gradient at a point share one inner optimisation.
#'
#' @param model an \code{"ad_pack"} object (\code{\link{ad_pack}()}).
#' @param start starting values of \code{c(beta, theta)}.
#' @param gamma starting values of the random effects (zeros by default).
#' @param control controls of the inner optimiser (see \code{\link{inner_opt}()});
#'   entries not given take the values of \code{fit_inner_control()}: a tight
#'   gradient tolerance (\code{grad.tol = 1e-6}, \code{maxit = 500}), because the derivatives of the approximation assume the
#'   random effects at their optimum and a loose inner stop makes the outer
#'   search wander in flat directions.
#'   Points where the inner optimisation does not converge are treated as
#'   infeasible; at the start values that is an error.
#' @param nlminb_control the \code{control} list of \code{\link[stats]{nlminb}}.
#' @return A list: \code{par} (the estimates of \code{c(beta, theta)}),
#'   \code{log_lik}, \code{gradient} (of the log likelihood at \code{par}),
#'   \code{gamma} (the random effects at their conditional mode),
#'   \code{convergence}, \code{message}, \code{iterations} and
#'   \code{evaluations} from \code{nlminb}.
#' @seealso \code{inst/examples/main.R} for a complete Poisson example.
#' @export
laplace_fit <- function(model, start, gamma = NULL, control = list(),
                        nlminb_control = list()) {
  call <- sys.call()
  check_laplace_pack(model, call)
  sizes <- model@sizes
  start <- check_numeric(start, "start", call, len = sizes[["beta"]] + sizes[["theta"]])
  gamma <- if (is.null(gamma)) numeric(sizes[["gamma"]])
    else check_numeric(gamma, "gamma", call, len = sizes[["gamma"]])
  control <- check_control(control, call, defaults = fit_inner_control())
  last <- new.env(parent = emptyenv())
  failed <- structure(NA_real_, gradient = rep(NA_real_, length(start)), gamma = gamma,
                      status = "error")
  at <- function(par) {
    if (!identical(last$par, par)) {
      value <- if (is.null(last$par)) {
        value <- laplace_log_lik(model, par, gamma, control = control)
        if (!is.finite(value))
          abort(call, "the Laplace approximation cannot be evaluated at the start values%s",
                if (is.null(attr(value, "message"))) "" else paste(":", attr(value, "message")))
        value
      } else {
        # Away from the start, a point where the inner problem cannot be
        # solved (a scale outside its domain, an inner optimisation that does
        # not converge) is infeasible: nlminb shortens its step.
        tryCatch(withCallingHandlers(laplace_log_lik(model, par, gamma, control = control),
                                     tessivorn_inner_failure = function(w)
                                       invokeRestart("muffleWarning")),
                 error = function(e) failed)
      }
      if (is.finite(value)) gamma <<- attr(value, "gamma")
      last$par <- par
      last$value <- value
    }
    last$value
  }
  objective <- function(par) {
    value <- at(par)
    if (is.finite(value)) -as.numeric(value) else Inf
  }
  opt <- stats::nlminb(start, objective, function(par) -attr(at(par), "gradient"),
                       control = nlminb_control)
  final <- at(opt$par)
  list(par = opt$par, log_lik = as.numeric(final), gradient = attr(final, "gradient"),
       gamma = attr(final, "gamma"), convergence = opt$convergence,
       message = opt$message, iterations = opt$iterations,
       evaluations = opt$evaluations)
}

# Inner-optimiser controls for fitting: the outer search uses the exact
# gradient of the approximation at the inner optimum, so the inner problem is
# solved to a gradient far below the outer tolerance (a warm-started
# trust-region Newton search needs one or two more iterations for it). Much
# tighter is not reachable on large models: the trust region judges steps by
# the decrease of a value of order 1e5, whose rounding error then exceeds the
# decrease a smaller gradient would still bring.
fit_inner_control <- function() list(grad.tol = 1e-6, maxit = 500L)
