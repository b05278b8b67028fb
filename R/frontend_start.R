# Starting values: fixed effects from a GLM without random effects on the
# scaled design (the family record names its GLM family), the dispersion
# from the record's rule, random-effect standard deviations of a moderate
# size. Returned on the library's scale.

start_values <- function(family, resp, Xs, offset) {
  p <- ncol(Xs)
  n <- nrow(Xs)
  beta <- numeric(p)
  off <- if (is.null(offset)) numeric(n) else offset
  fit <- NULL
  if (!is.null(family$start_glm) && p > 0L) {
    y <- resp$y
    w <- rep(1, n)
    if (!is.null(resp$trials)) {
      w <- resp$trials
      # trials turn counts into proportions; prior weights only weigh them
      if (identical(family$weights, "trials")) y <- ifelse(w > 0, resp$y / pmax(w, 1), 0)
    }
    if (!is.null(resp$sqrt_weights)) {
      w <- resp$sqrt_weights^2
      y <- resp$y / resp$sqrt_weights
    }
    fit <- tryCatch(suppressWarnings(stats::glm.fit(Xs, y, weights = w, offset = off,
                                                    family = family$start_glm(family$family$link))),
                    error = function(e) NULL)
    if (!is.null(fit) && all(is.finite(fit$coefficients))) beta <- unname(fit$coefficients)
    else fit <- NULL
  }
  scale <- if (!is.null(family$start_scale)) family$start_scale(resp, fit)
  list(beta = beta, theta = scale)
}
