# Score contributions and bread of tessivorn fits for the sandwich package
# (registered in .onLoad when sandwich is installed; see R/zzz.R).
#
# The score of the Laplace marginal log likelihood in beta for unit i is
# approximated by the "conditional at the mode" score: the derivative of the
# unit's log density in beta with the random effects held at their mode,
#   s_i = d/d beta log p(y_i | beta, gamma-hat).
# The chain term through the mode, (d log p(y_i | .) / d gamma)' d gamma-hat
# / d beta, is not added per unit: summed with the prior of the random
# effects it is zero at the mode (the inner optimality condition), so in
# the sum over a cluster that holds all observations of its random effects
# it cancels with the prior's share and s_i summed over the cluster is the
# cluster's score of the joint density at the mode. Adding the observations'
# chain term alone would give cluster sums that are wrong (for a gaussian
# random-intercept model the conditional cluster sums are the exact
# marginal scores). The derivative of the log-determinant term of the
# Laplace approximation is left out, as glmmTMB users' sandwich estimators do.

#' Robust standard errors of tessivorn fits with sandwich
#'
#' When the sandwich package is installed, its \code{estfun()} and
#' \code{bread()} work on \code{"tessivorn"} fits, and with them
#' \code{sandwich::vcovCL()} (cluster-robust) and \code{sandwich::sandwich()}
#' covariances of the fixed effects.
#'
#' \code{estfun()} gives one row per observation (row of the model frame) and
#' one column per fixed effect: the "conditional at the mode" score
#' \eqn{\partial \log p(y_i \mid \beta, \hat\gamma) / \partial\beta}
#' with the random effects held at their conditional mode, an approximation
#' of the score of the Laplace marginal likelihood. The chain term through
#' the mode, \eqn{(\partial \log p(y_i \mid \cdot) / \partial\gamma)'
#' \, d\hat\gamma / d\beta}, is not added: together with the prior of the
#' random effects it sums to zero at the mode, so for clusters that hold all
#' observations of their random effects the cluster sums of these scores are
#' the clusters' scores of the joint density at the mode (for a gaussian
#' random-intercept model, exactly the marginal scores). The derivative of
#' the log-determinant term of the Laplace approximation is left out.
#' \code{bread()} is \code{nobs(fit) * vcov(fit)} (without the
#' coefficients of a dispersion model), the scaling sandwich expects.
#'
#' Give the clusters as a vector, \code{vcovCL(fit, cluster = d$g)}: a
#' formula (\code{cluster = ~g}) goes through
#' \code{\link[stats]{expand.model.frame}()}, which evaluates the whole
#' model formula, random-effect terms included (\code{(1 | g)} then only
#' warns; structured terms fail). Dirichlet-multinomial fits are not
#' supported.
#'
#' @examples
#' \donttest{
#' if (requireNamespace("sandwich", quietly = TRUE)) {
#'   set.seed(1)
#'   d <- data.frame(g = factor(rep(1:20, each = 10)), x = rnorm(200))
#'   d$y <- rpois(200, exp(0.5 + 0.3 * d$x + rnorm(20, sd = 0.5)[d$g]))
#'   fit <- tessivorn(y ~ x + (1 | g), data = d, family = poisson)
#'   print(sqrt(diag(sandwich::vcovCL(fit, cluster = d$g))))
#'   print(sqrt(diag(vcov(fit))))
#' }
#' }
#' @aliases estfun.tessivorn bread.tessivorn
#' @name tessivorn-sandwich
NULL

# Score contributions per observation (per row of the model frame), one
# column per fixed effect on the user's scale.
estfun.tessivorn <- function(x, ...) {
  refuse_without_predictions(x, "estfun()")
  md <- x$model_data
  obs <- density_data(md$y, X = md$X, A = md$A, weights = md$trials,
                      n_theta = md$n_theta, theta_map = if (md$n_scale > 0L) 1L,
                      strata = md$strata, density = md$density)
  par <- c(x$par[seq_len(md$n_beta)], x$gamma, x$par[md$n_beta + seq_len(md$n_theta)])
  G <- obs_unit_gradients(obs, par, config = pack_config(transform_theta = TRUE))
  # rows of G are c(b, b_zi, gamma, theta); beta = M b, so d/d beta = t(M^-1) d/d b
  M <- fixed_jacobian(x$layout)
  scores <- t(as.matrix(G[seq_len(ncol(M)), , drop = FALSE])) %*% solve(M)
  dimnames(scores) <- list(rownames(x$frame), rownames(mean_vcov(x)))
  scores
}

# n times the covariance of the fixed effects, the scaling sandwich expects.
bread.tessivorn <- function(x, ...) {
  x$nobs * mean_vcov(x)
}
