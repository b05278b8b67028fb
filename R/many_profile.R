# Likelihood profiles: for one reported parameter at a time, the log
# likelihood maximised over all others with that parameter held at a value,
# stepping out from the estimate in both directions.

#' Likelihood profiles of a tessivorn fit
#'
#' For each parameter in \code{which} (fixed effects on the link scale, log
#' standard deviations and the log scale parameter), the profile steps out
#' from the estimate in both directions. Every point is a refit with the
#' parameter held at a value and all other parameters optimised, started
#' from the neighbouring point. The steps start at a fraction of the
#' standard error and adapt to the curvature (log-scale parameters move at
#' most 1 per step); a direction ends when the
#' deviance difference \eqn{2(\ell(\hat\theta) - \ell_p)} passes the
#' chi-square quantile for \code{level} (1 degree of freedom), after
#' \code{max_steps} points, or at a point that cannot be fitted (reported
#' in the result).
#'
#' The two directions of every parameter are separate tasks run through
#' futures under the \code{future::plan()} set
#' (see \code{\link{bootstrap}()} for plans, threads per refit and progress
#' reports); each worker builds the model's packs once. A direction whose
#' worker process dies (killed, out of memory) contributes no points and is
#' reported in the \code{messages} attribute, with the warning of any early
#' stop; the plan's workers are started again for the directions that
#' remain. With priors the profile is that of the log posterior.
#'
#' @param fitted a \code{"tessivorn"} fit.
#' @param which names or indices of the parameters to profile, as in
#'   \code{confint()}; default all.
#' @param level the confidence level the profile must reach (intervals at
#'   this or a lower level can be read from it).
#' @param max_steps the largest number of points in each direction.
#' @param threads threads per refit; \code{NULL}: one when the plan has
#'   several workers, else the fit's.
#' @param ... not used.
#' @return A data frame of class \code{"tessivorn_profile"} with columns
#'   \code{parameter}, \code{value}, \code{deviance} (the deviance
#'   difference to the optimum) and \code{zeta} (its signed square root),
#'   one row per point including the estimate; attributes
#'   \code{estimates}, \code{level} and \code{messages} (directions that
#'   stopped early). \code{confint()} gives the profile intervals (the
#'   values where \code{zeta} crosses the normal quantiles, by cubic spline
#'   interpolation of \code{zeta} against \code{value}).
#' @examples
#' \donttest{
#' set.seed(1)
#' d <- data.frame(g = factor(rep(1:10, each = 10)), x = rnorm(100))
#' d$y <- rpois(100, exp(0.5 + 0.3 * d$x + rnorm(10, sd = 0.5)[d$g]))
#' fit <- tessivorn(y ~ x + (1 | g), data = d, family = poisson)
#' pr <- profile(fit, which = c("x", "log(sd g.(Intercept))"))
#' confint(pr)
#' confint(fit, parm = "x", method = "profile")
#' }
#' @export
profile.tessivorn <- function(fitted, which = NULL, level = 0.95, max_steps = 20,
                              threads = NULL, ...) {
  call <- sys.call()
  check_level(level)
  max_steps <- check_count(max_steps, "max_steps", call)
  J <- fitted$layout$J
  est <- reported_values(fitted$layout, fitted$par)
  # parameters held fixed by the map have no profile
  idx <- if (is.null(which)) which(!fitted$mapped$fixed)
    else resolve_parm(which, names(est), "which")
  threads <- refit_threads(threads, fitted, call)
  tasks <- data.frame(parameter = rep(idx, each = 2L), direction = rep(c(-1, 1), length(idx)))
  task <- profile_task(portable_fit(fitted), J, tasks,
                       sqrt(diag(fitted$vcov_full)), stats::qchisq(level, 1), max_steps, threads)
  # no random numbers are drawn
  results <- run_tasks(nrow(tasks), task, seed = NULL)
  pieces <- list()
  messages <- list()
  for (k in idx) {
    rows <- which(tasks$parameter == k)
    # a direction whose task failed contributes no points
    sides <- lapply(rows, function(r) results[[r]]$value$points %||%
                      data.frame(value = numeric(), deviance = numeric()))
    points <- rbind(sides[[1L]][rev(seq_len(NROW(sides[[1L]]))), , drop = FALSE],
                    data.frame(value = est[[k]], deviance = 0), sides[[2L]])
    zeta <- sign(points$value - est[[k]]) * sqrt(pmax(points$deviance, 0))
    pieces[[length(pieces) + 1L]] <- data.frame(parameter = names(est)[k], points, zeta = zeta,
                                                stringsAsFactors = FALSE)
    for (r in rows) {
      msg <- c(results[[r]]$error, results[[r]]$value$message)
      if (length(msg))
        messages[[length(messages) + 1L]] <- data.frame(
          parameter = names(est)[k], direction = if (tasks$direction[r] < 0) "down" else "up",
          message = msg, stringsAsFactors = FALSE)
    }
  }
  out <- do.call(rbind, pieces)
  rownames(out) <- NULL
  messages <- if (length(messages)) do.call(rbind, messages)
    else data.frame(parameter = character(), direction = character(), message = character())
  if (nrow(messages))
    warning(sprintf("the profile stopped early in %d direction%s; see attr(, \"messages\")",
                    nrow(messages), if (nrow(messages) > 1L) "s" else ""), call. = FALSE)
  structure(out, class = c("tessivorn_profile", "data.frame"), estimates = est[idx],
            level = level, messages = messages)
}

# One direction of one parameter per task; the pack is built on a worker's
# first task and reused for its others.
profile_task <- function(object, J, tasks, se, cutoff, max_steps, threads) {
  token <- worker_cache_token()
  function(i) {
    pack <- cached_on_worker(token, function() build_model_pack(object$model_data, threads))
    k <- tasks$parameter[i]
    # a log-scale parameter moves at most 1 per step: its profile can be
    # flat (a standard deviation that could be zero) and big steps would
    # leave the range where the model can be evaluated
    largest <- if (object$layout$reported[k] > object$model_data$n_beta) 1 else Inf
    profile_direction(object, pack, J[k, ], tasks$direction[i], se[[k]], cutoff,
                      max_steps, largest)
  }
}

# list(points = data.frame(value, deviance) moving away from the estimate,
# message = why it stopped before passing the cutoff, or NULL).
profile_direction <- function(object, pack, a, direction, se, cutoff, max_steps,
                              largest = Inf) {
  control <- object$control
  control$verbose <- FALSE
  at_estimate <- layout_coordinates(object$layout, object$mapped, object$par)
  top <- laplace_evaluator(pack, at_estimate, control$inner,
                           object$gamma)$at(at_estimate$start)$value
  if (!is.finite(top)) stop("the log likelihood cannot be evaluated at the estimate", call. = FALSE)
  estimate <- sum(a * object$par)
  H <- fit_hessian(object)
  # aim at about five points up to the cutoff on a quadratic profile
  per_step <- sqrt(cutoff) / 5
  h <- min(if (is.finite(se) && se > 0) se * per_step else 0.1 * max(1, abs(estimate)),
           largest)
  value <- estimate
  x <- object$par
  gamma <- object$gamma
  last_zeta <- 0
  values <- deviances <- numeric()
  message <- sprintf("the deviance did not reach the cutoff within max_steps = %d points",
                     max_steps)
  for (step in seq_len(max_steps)) {
    value <- value + direction * h
    coords <- constrain_coordinates(layout_coordinates(object$layout, object$mapped, x), a,
                                    value)
    fit <- tryCatch(fit_laplace(pack, coords, control, gamma,
                                hessian = if (!is.null(H))
                                  crossprod(coords$jacobian, H %*% coords$jacobian),
                                bounds = object$bounds),
                    error = function(e) e)
    if (inherits(fit, "error") || !is.finite(fit$log_lik)) {
      message <- sprintf("no fit at %.6g: %s", value,
                         if (inherits(fit, "error")) conditionMessage(fit) else "not finite")
      break
    }
    deviance <- 2 * (top - fit$log_lik)
    values <- c(values, value)
    deviances <- c(deviances, deviance)
    if (deviance > cutoff) {
      message <- NULL
      break
    }
    x <- fit$full
    gamma <- fit$gamma
    zeta <- sqrt(max(deviance, 0))
    slope <- (zeta - last_zeta) / h
    h <- min(if (slope > 0) min(max(per_step / slope, h / 2), 4 * h) else 4 * h, largest)
    last_zeta <- zeta
  }
  list(points = data.frame(value = values, deviance = deviances), message = message)
}
