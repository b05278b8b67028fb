# Maximum likelihood by the Laplace approximation for a pack: the front
# end's outer search (R/frontend_fit.R) over every parameter of the pack.

#' Fit a model by maximising the Laplace approximation
#'
#' Maximises the Laplace approximation of the marginal log likelihood over
#' the fixed effects and hyper-parameters with \code{\link[stats]{nlminb}},
#' using the gradient from \code{\link{inner_opt}()}, as
#' \code{\link{tessivorn}()} does: the search is preconditioned by the
#' Hessian at the start and its optimum polished by Newton steps. The random
#' effects of each inner optimisation start from the optimum of the previous
#' one, and the value and gradient at a point share one inner optimisation.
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
#'   \code{evaluations} from \code{nlminb} (\code{convergence} is 0, and
#'   the message says so, when \code{nlminb} stopped short of its tolerance
#'   but the Newton steps after it brought the largest absolute gradient
#'   below 1e-6).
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
  if (!is.list(nlminb_control)) abort(call, "nlminb_control must be a list of nlminb controls")
  first <- laplace_log_lik(model, start, gamma, control = control)
  if (!is.finite(first))
    abort(call, "the Laplace approximation cannot be evaluated at the start values%s",
          if (is.null(attr(first, "message"))) "" else paste(":", attr(first, "message")))
  # the front end's search, with every parameter free
  settings <- utils::modifyList(tessivorn_control(), list(inner = control, outer = nlminb_control))
  fit <- fit_laplace(model, affine_coordinates(numeric(length(start)), diag(1, length(start)),
                                               start),
                     settings, attr(first, "gamma"))
  outer <- fit$outer[c("convergence", "message", "iterations", "evaluations")]
  # nlminb stops on a tolerance it cannot reach (singular or false
  # convergence at a tiny rel.tol) where the Newton steps after it do reach
  # the optimum
  if (outer$convergence != 0L && max(abs(fit$gradient)) < polished_gradient) {
    outer$convergence <- 0L
    outer$message <- sprintf("%s; Newton steps reached a largest absolute gradient of %.2g",
                             outer$message, max(abs(fit$gradient)))
  }
  c(list(par = fit$full, log_lik = fit$log_lik, gradient = fit$gradient, gamma = fit$gamma),
    outer)
}

# A gradient this small after the Newton steps is an optimum, whatever
# nlminb reported before them.
polished_gradient <- 1e-6

# Inner-optimiser controls for fitting: the outer search uses the exact
# gradient of the approximation at the inner optimum, so the inner problem is
# solved to a gradient far below the outer tolerance (a warm-started
# trust-region Newton search needs one or two more iterations for it). Much
# tighter is not reachable on large models: the trust region judges steps by
# the decrease of a value of order 1e5, whose rounding error then exceeds the
# decrease a smaller gradient would still bring.
fit_inner_control <- function() list(grad.tol = 1e-6, maxit = 500L)
