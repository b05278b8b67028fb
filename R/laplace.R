# The Laplace approximation of the marginal log likelihood: the inner
# optimisation over the random effects, the objective it minimises, and a
# log-likelihood function for outer optimisers.

check_laplace_pack <- function(pack, call) {
  if (!is(pack, "ad_pack"))
    abort(call, "pack must be an ad_pack object (see ad_pack()), not %s",
          describe_value(pack))
  check_attached_slots(pack, call)
}

#' Laplace approximation of the marginal log likelihood
#'
#' For fixed effects \code{beta} and hyper-parameters \code{theta},
#' \code{inner_opt()} maximises the joint log density over the random effects
#' \code{gamma} with a sparse trust-region method, evaluating the pack's
#' shards in parallel threads (each shard on its owner thread), and returns
#' the Laplace approximation
#' \deqn{\log L = \frac{n_\gamma}{2}\log 2\pi + \log p(y, \hat\gamma) -
#'   \frac12 \log\det H,}
#' with \eqn{H} the negative Hessian of the joint log density in
#' \code{gamma} at the optimum \eqn{\hat\gamma}, and, with
#' \code{with_derivatives}, its derivatives in \code{c(beta, theta)}.
#'
#' @param pack an \code{"ad_pack"} object (\code{\link{ad_pack}()}) whose
#'   shards have owner threads.
#' @param parameters \code{c(beta, theta)}, fixed effects first.
#' @param gamma start values of the random effects (\code{fun_obj_fdfh()}:
#'   the point of evaluation).
#' @param control optimiser controls, a named list; absent entries take their
#'   defaults: \code{step.size} (1), \code{min.step.size} (1e-8),
#'   \code{cg.tol} (1e-4), \code{grad.tol} (0.001), \code{report.freq} (0),
#'   \code{report.level} (0), \code{header.freq} (10),
#'   \code{report.precision} (6), \code{maxit} (100),
#'   \code{contract.factor} (0.5), \code{expand.factor} (3),
#'   \code{contract.threshold} (0.25), \code{expand.threshold.rad} (0.8),
#'   \code{expand.threshold.ap} (0.75), \code{function.scale.factor} (1),
#'   \code{precond.refresh} (1), \code{precond.ID} (1: modified Cholesky, 0:
#'   none), \code{trust.iter} (4000), and \code{restart.gamma.clamp}
#'   (\code{Inf}): when finite and the squared gradient norm at the first
#'   optimum exceeds 10, the optimisation is restarted once from the start
#'   values clamped to \code{[-c, c]}.
#'   \code{factor} (\code{"auto"}) chooses how the inner Hessian is
#'   factorised: \code{"supernodal"} on dense blocks of columns that share
#'   their rows (fast where the factor fills in, as with crossed effects),
#'   \code{"columns"} column by column, \code{"auto"} by the pattern; both
#'   give the same factor up to rounding. Sizes, tolerances and factors must be
#'   finite and positive (factors and thresholds within their ranges), counts
#'   whole numbers; an unknown name is an error.
#'   \code{selected.inverse} (\code{"auto"}) chooses how \eqn{H^{-1}} on
#'   the factor's pattern is computed: by dense blocks over the factor's
#'   supernodes (\code{"supernodal"}), column by column (\code{"columns"}),
#'   or the first where the factor has wide supernodes (\code{"auto"}).
#'   \code{method} (\code{"auto"}) chooses how the random effects are
#'   optimised without constraints: \code{"newton"} by damped Newton steps
#'   (a backtracking line search on the objective) with the inner Hessian
#'   factorised as for the log determinant, \code{"trust"} by the sparse
#'   trust-region method with conjugate gradients (whose controls are the ones
#'   above), \code{"auto"} by Newton steps that hand over to the trust region
#'   where they cannot go on (an inner Hessian that is not positive definite,
#'   no decrease, a value that is not finite). All stop on the same gradient
#'   rule, \code{grad.tol} and \code{maxit}.
#'   \code{constraints = list(A = , e = )} imposes the linear
#'   constraints \eqn{A \gamma = e} on the random effects (one row of
#'   \code{A} per constraint; \code{e} defaults to 0): the inner problem is
#'   solved by projected Newton steps on the factor of the inner Hessian, and
#'   the log likelihood, its derivatives and \code{H_inv} are those of the
#'   constrained problem, the random effects spanning the null space of
#'   \code{A} (as for an intrinsic precision given with its rank); the inner
#'   Hessian must be positive definite.
#' @param with_derivatives compute the derivatives of the log likelihood in
#'   \code{c(beta, theta)} (needs the outer Hessian and a third-derivative
#'   trace).
#' @param verbose print progress lines.
#' @param full_output with derivatives, also return the Hessians, the
#'   factor of the inner Hessian, the inverse Hessian \code{H_inv} and the
#'   trace vector (without derivatives the full result is always returned).
#'   \code{H_inv} holds \eqn{H^{-1}} on the pattern of the factor of
#'   \eqn{H} (which contains the pattern of \eqn{H}): that is all the
#'   derivatives need. Packs built with \code{ad_pack(wide_patterns = TRUE)}
#'   instead return \eqn{H^{-1}} on its full structural pattern, its square
#'   root \code{half_H_inv} and the inverse factor (\code{Linv}); with
#'   coupled random effects these are dense.
#' @param inner \code{fun_obj_fdfh()}: derivatives in \code{gamma} only
#'   (\code{TRUE}) or in all parameters.
#' @param ... further arguments of \code{inner_opt()} (\code{control},
#'   \code{verbose}).
#' @return \code{inner_opt()}: a list with \code{log_lik}, \code{neg_log_lik},
#'   \code{parameters}, \code{full_parameters} (\code{c(beta, gamma, theta)} at
#'   the optimum), \code{inner_opt} (the optimiser's \code{fval},
#'   \code{solution}, \code{iterations}, \code{status}, \code{trust.radius}
#'   (\code{NA} when Newton steps found the solution),
#'   \code{method}, and \code{converged}), with derivatives a data frame
#'   \code{deriv} (one row per entry of \code{parameters}; column
#'   \code{d_log_lik} is the gradient of \code{log_lik}), \code{gradient} and
#'   \code{hessian}. When the inner Hessian is not positive definite a warning
#'   is given and the likelihood values are \code{NA}.
#'
#'   An inner optimisation has converged when the optimiser reports
#'   \code{"Success"} and, at its solution, the Newton step along every random
#'   effect, \eqn{|g_k| / H_{kk}} with gradient \eqn{g} and Hessian \eqn{H} of
#'   the negative joint log density, is at most 0.1. The second condition
#'   catches problems without an optimum, such as random effects without a
#'   prior whose observations push them towards infinity: there the gradient
#'   falls below \code{grad.tol} while the Newton step stays large. A trust
#'   region that collapsed (\code{grad.tol} beyond floating-point reach) is
#'   accepted when every such Newton step is at most 1e-6. Otherwise
#'   (also when \code{maxit} iterations were used up) a warning names the
#'   optimiser's status, \code{converged} is \code{FALSE}, the likelihood
#'   values and their derivatives are \code{NA}, and \code{inner_opt$message}
#'   says why.
#'
#'   \code{fun_obj_fdfh()}: a list with \code{f} (the negative joint log
#'   density), \code{grad} and \code{hessian} (sparse) over \code{gamma} or
#'   over all parameters.
#'
#'   \code{laplace_log_lik()}: the Laplace log likelihood with attributes
#'   \code{"gradient"} (its derivatives in \code{parameters}),
#'   \code{"gamma"} (the optimum, a good start for the next call) and
#'   \code{"status"} (the optimiser's status); \code{NA} (with a warning and
#'   the attribute \code{"message"}) when the inner optimisation has not
#'   converged.
#' @examples
#' \dontrun{
#' pk <- ad_pack(combine_packs(obs, re, prior), num_threads = 2)
#' fit <- inner_opt(pk, c(beta, theta), gamma = rep(0, n_gamma))
#' fit$log_lik
#' fit$deriv$d_log_lik
#'
#' # maximum likelihood for (beta, theta)
#' gamma <- rep(0, n_gamma)
#' objective <- function(p) {
#'   ll <- laplace_log_lik(pk, p, gamma)
#'   gamma <<- attr(ll, "gamma")
#'   -ll
#' }
#' gradient <- function(p) -attr(laplace_log_lik(pk, p, gamma), "gradient")
#' nlminb(c(beta, theta), objective, gradient)
#' }
#' @name laplace
NULL

#' @rdname laplace
#' @export
inner_opt <- function(pack, parameters, gamma, control = list(),
                      with_derivatives = TRUE, verbose = FALSE,
                      full_output = FALSE) {
  call <- sys.call()
  check_laplace_pack(pack, call)
  with_derivatives <- check_flag(with_derivatives, "with_derivatives", call)
  full_output <- check_flag(full_output, "full_output", call)
  # The convergence check reads the inner gradient and Hessian, which the
  # light result does not carry: it is cut afterwards from the full result,
  # or, with derivatives, from the result of the derivatives without the
  # outer Hessian (Hessian-vector products instead of one sweep per fixed
  # effect and hyper-parameter).
  parameters <- check_numeric(parameters, "parameters", call)
  gamma <- check_numeric(gamma, "gamma", call)
  control <- check_control(control, call)
  verbose <- check_flag(verbose, "verbose", call)
  fit <- run_inner_opt(pack, parameters, gamma, control, with_derivatives, verbose,
                       full_output, call)
  if (with_derivatives && !full_output) light_result(fit) else fit
}

# inner_opt() on checked arguments, before the light result is cut: with
# derivatives and without the full output it still holds the inner gradient
# and Hessian at the mode (which the fits keep for the conditional sds).
run_inner_opt <- function(pack, parameters, gamma, control, with_derivatives = TRUE,
                          verbose = FALSE, full_output = FALSE, call = sys.call()) {
  fit <- if (with_derivatives && !full_output)
    .Call(`_tessivorn_inner_opt_gradient`, parameters, gamma, pack, control, verbose)
  else
    .Call(`_tessivorn_inner_opt`, parameters, gamma, pack, control, with_derivatives, verbose,
          TRUE)
  reason <- inner_failure(fit)
  fit$inner_opt$converged <- is.null(reason)
  if (!is.null(reason)) {
    warn_inner_failure(reason, call)
    fit$inner_opt$message <- reason
    fit$log_lik <- NA_real_
    fit$neg_log_lik <- NA_real_
    if (!is.null(fit$deriv)) fit$deriv$d_log_lik <- fit$deriv$d_neg_log_lik <- NA_real_
  }
  fit
}

# The result without the matrices of the full output.
light_result <- function(fit) {
  light <- fit[intersect(c("log_lik", "neg_log_lik", "parameters", "full_parameters",
                           "inner_opt", "deriv"), names(fit))]
  light$gradient <- list(inner = NULL, outer = NULL)
  light$hessian <- list(half_log_det = fit$hessian$half_log_det)
  light
}

#' @rdname laplace
#' @export
fun_obj_fdfh <- function(pack, parameters, gamma, inner = TRUE, verbose = FALSE) {
  call <- sys.call()
  check_laplace_pack(pack, call)
  .Call(`_tessivorn_fun_obj_fdfh`,
        check_numeric(parameters, "parameters", call),
        check_numeric(gamma, "gamma", call), pack,
        check_flag(inner, "inner", call), check_flag(verbose, "verbose", call))
}

#' @rdname laplace
#' @export
laplace_log_lik <- function(pack, parameters, gamma, ...) {
  fit <- inner_opt(pack, parameters, gamma, ..., with_derivatives = TRUE,
                   full_output = FALSE)
  gradient <- if (is.null(fit$deriv)) rep(NA_real_, length(parameters))
    else fit$deriv$d_log_lik
  structure(fit$log_lik, gradient = gradient, gamma = fit$inner_opt$solution,
            status = fit$inner_opt$status, message = fit$inner_opt$message)
}
