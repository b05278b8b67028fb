# Fits at the boundary of the parameter space: a standard deviation
# estimated at (numerically) zero. As in lme4, the scale is relative to the
# residual standard deviation of Gaussian responses (relative_theta(), which
# lme4::isSingular() reads through getME()).

# Relative standard deviation below which a fit is singular (lme4's default
# tolerance of isSingular()).
singular_tolerance <- 1e-4

relative_sds <- function(object) relative_theta(object)[names(object$sd)]

# Names of the standard deviations at the boundary.
singular_sds <- function(object, tol = singular_tolerance) {
  sds <- relative_sds(object)
  names(sds)[is.finite(sds) & sds < tol]
}

# The message lme4 gives at fit time, naming the standard deviations at 0;
# of class "tessivorn_singular" so that a caller refitting many times can
# muffle it.
note_singular <- function(object) {
  at_zero <- singular_sds(object)
  if (!length(at_zero)) return(invisible())
  text <- sprintf("boundary (singular) fit: the standard deviation of %s is estimated at 0; see help('isSingular')\n",
                  paste(at_zero, collapse = ", "))
  message(structure(class = c("tessivorn_singular", "message", "condition"),
                    list(message = text, call = NULL)))
}
