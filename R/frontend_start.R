# Starting values: fixed effects from a GLM without random effects on the
# scaled design, scale parameters from its residuals, random-effect standard
# deviations of a moderate size. Returned on the library's scale.

start_values <- function(family, resp, Xs, offset) {
  p <- ncol(Xs)
  n <- nrow(Xs)
  beta <- numeric(p)
  scale <- NULL
  off <- if (is.null(offset)) numeric(n) else offset
  glm_family <- switch(family$name, poisson = stats::poisson(), nbinom2 = stats::poisson(),
                       binomial = stats::binomial(), gaussian = stats::gaussian(), NULL)
  fit <- NULL
  if (!is.null(glm_family) && p > 0L) {
    y <- resp$y
    w <- rep(1, n)
    if (family$name == "binomial") {
      w <- resp$trials
      y <- ifelse(w > 0, resp$y / pmax(w, 1), 0)
    }
    if (!is.null(resp$sqrt_weights)) {
      w <- resp$sqrt_weights^2
      y <- resp$y / resp$sqrt_weights
    }
    fit <- tryCatch(suppressWarnings(stats::glm.fit(Xs, y, weights = w, offset = off,
                                                    family = glm_family)),
                    error = function(e) NULL)
    if (!is.null(fit) && all(is.finite(fit$coefficients))) beta <- unname(fit$coefficients)
    else fit <- NULL
  }
  if (family$name == "gaussian") {
    res <- if (is.null(fit)) resp$y - mean(resp$y) else (fit$y - fit$fitted.values) * sqrt(fit$prior.weights)
    sigma <- max(sqrt(mean(res^2)), 1e-4)
    scale <- log(sigma)
  } else if (family$name == "nbinom2") {
    mu <- if (is.null(fit)) rep(mean(resp$y), n) else fit$fitted.values
    excess <- sum((resp$y - mu)^2 - mu)
    phi <- if (excess > 0) sum(mu^2) / excess else 100
    scale <- -0.5 * log(min(max(phi, 0.01), 100))
  } else if (family$name == "dirichlet_multinomial") {
    scale <- 0.5 * log(0.1)
  }
  list(beta = beta, theta = scale)
}
