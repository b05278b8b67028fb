# Dispersion models: dispformula = ~ x gives the log of the family's
# dispersion parameter (log sigma, log phi) as a linear predictor of fixed
# effects, a block of the model structure like the zero-inflation model; the
# family's disp_density reads each unit as stacked rows (mean, an optional
# zero-inflation row, dispersion). ~1, the default, is the single dispersion parameter: a
# hyper-parameter, or the intercept of that predictor for families whose
# record says so (dispersion_row).

# The dispformula as a terms object, or NULL for a single dispersion (~1).
parse_disp_formula <- function(dispformula, family) {
  tt <- parse_predictor_formula(dispformula, "dispformula", "dispersion", "~1")
  if (is.null(tt)) return(NULL)
  labels <- attr(tt, "term.labels")
  if (attr(tt, "intercept") && !length(labels))
    return(if (isTRUE(family$dispersion_row)) tt)
  if (!length(labels))
    stop("dispformula ~0 leaves no dispersion: use ~1 for a single dispersion parameter",
         call. = FALSE)
  if (is.null(family$scale))
    stop(sprintf("family %s has no dispersion parameter: dispformula must be ~1", family$name),
         call. = FALSE)
  if (is.null(family$disp_density)) {
    with_disp <- families_with("disp_density")
    stop(sprintf("a dispersion model (dispformula) is not available for family %s%s",
                 family$name, if (length(with_disp))
                   paste0("; it is for ", paste(with_disp, collapse = ", ")) else ""),
         call. = FALSE)
  }
  tt
}

# Starting dispersion coefficients (scaled design): the intercept at the
# family's starting log dispersion, the others 0.
disp_start <- function(disp, log_scale) {
  b <- numeric(ncol(disp$Xs))
  b[colnames(disp$Xs) == "(Intercept)"] <- log_scale
  b
}


# The dispersion (on the scale sigma() reports) of the rows of the fit or of
# newdata (n rows), with the design of its log in the reported dispersion
# parameters and their covariance (for predict(type = "disp", se.fit)).
dispersion_prediction <- function(object, newdata, n) {
  layout <- object$layout
  names <- rownames(layout$J)[layout$par$block[layout$reported] == "betadisp"]
  if (is.null(object$disp)) {
    X <- matrix(1, n, 1L)
    eta <- rep(log(sigma(object)), n)
  } else {
    lp <- block_linear_predictor(object$disp, object, newdata, "dispersion model")
    X <- lp$X
    eta <- lp$eta
  }
  list(fit = exp(eta), X = X, vcov = object$vcov_full[names, names, drop = FALSE])
}
