# Controls of tessivorn().

#' Controls of tessivorn()
#'
#' @param threads number of threads that evaluate the observation shards.
#' @param verbose print one line per outer iteration: iteration, log
#'   likelihood, largest absolute gradient component, elapsed seconds.
#' @param inner controls of the inner optimisation over the random effects
#'   (see the \code{control} argument of \code{\link{inner_opt}()}); by default
#'   the random effects are optimised to a gradient of 1e-6 (\code{grad.tol}),
#'   at most 500 iterations.
#' @param outer the \code{control} list of \code{\link[stats]{nlminb}} for
#'   the outer optimisation (default \code{eval.max = 400},
#'   \code{iter.max = 300}).
#' @param grad_tol a warning is given when the largest absolute gradient
#'   component of the log likelihood at the estimate (in the internally scaled
#'   parameters) exceeds this.
#' @param newton_steps at most this many Newton steps (with the Hessian from
#'   central differences of the exact gradient) polish the optimum found by
#'   \code{nlminb}.
#' @param constraints how the intrinsic terms (\code{rw1}, \code{rw2},
#'   \code{icar}, \code{bym2}, \code{gmrf} with a singular \code{Q} or
#'   \code{constr}) constrain their effects: \code{"factor"} keeps the
#'   structure's own sparse precision and imposes the constraints in the
#'   inner optimisation; \code{"basis"} writes the effects in a basis of the
#'   constrained space (a denser precision; the same likelihood).
#' @param ... not used; any further argument is an error.
#' @return A list of class \code{"tessivorn_control"}.
#' @examples
#' tessivorn_control(threads = 2, verbose = TRUE)
#' @export
tessivorn_control <- function(threads = 1, verbose = FALSE, inner = list(), outer = list(),
                              grad_tol = 1e-3, newton_steps = 3,
                              constraints = c("factor", "basis"), ...) {
  call <- sys.call()
  if (...length())
    abort(call, "unknown tessivorn_control() argument(s): %s",
          paste(names(list(...)), collapse = ", "))
  threads <- check_count(threads, "threads", call)
  verbose <- check_flag(verbose, "verbose", call)
  inner <- check_control(inner, call, defaults = fit_inner_control())
  if (!is.list(outer)) abort(call, "outer must be a list of nlminb controls")
  grad_tol <- check_numeric(grad_tol, "grad_tol", call, len = 1L)
  newton_steps <- check_count(newton_steps, "newton_steps", call, min = 0L)
  if (!is.character(constraints) || !length(constraints) || !constraints[1L] %in% constraint_methods)
    abort(call, "constraints must be one of %s", paste0('"', constraint_methods, '"', collapse = ", "))
  structure(list(threads = threads, verbose = verbose, inner = inner, outer = outer,
                 grad_tol = grad_tol, newton_steps = newton_steps,
                 constraints = constraints[1L]),
            class = "tessivorn_control")
}
