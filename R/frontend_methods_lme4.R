# lme4's accessors of fitted models on tessivorn fits: getME() (registered on
# lme4's generic when lme4 is loaded) and refit() of lme4's fits through
# tessivorn's refit() generic, so that refit() works whichever of the two
# packages is attached last.

#' Parts of a tessivorn fit by name, as lme4's getME()
#'
#' With lme4 loaded, \code{lme4::getME(fit, name)} returns a part of a
#' tessivorn fit: \code{"X"} (fixed-effect design), \code{"Z"} and
#' \code{"Zt"} (design of the random-effect coefficients and its
#' transpose), \code{"y"} (response), \code{"mu"} (fitted means),
#' \code{"beta"} or \code{"fixef"} (fixed effects), \code{"b"} (conditional
#' modes of the random-effect coefficients), \code{"theta"} (the standard
#' deviations of the random effects, relative to the residual standard
#' deviation for gaussian fits, with the other hyper-parameters of their
#' terms on their estimation scale), \code{"lower"} (their lower bounds: 0
#' for the standard deviations, \code{-Inf} for the others, so that
#' \code{lme4::isSingular(fit)} works), \code{"sigma"}, \code{"flist"} (the
#' grouping factors of the \code{(lhs | g)} terms), \code{"cnms"} (their
#' column names), \code{"n"}, \code{"p"} and \code{"q"} (numbers of
#' observations, fixed effects and random-effect coefficients).
#'
#' @param object a \code{"tessivorn"} fit.
#' @param name one of the names above.
#' @param ... not used.
#' @return The part named.
#' @name getME.tessivorn
NULL

getME_names <- c("X", "Z", "Zt", "y", "mu", "beta", "fixef", "b", "theta", "lower", "sigma", "flist",
                 "cnms", "n", "p", "q")

#' @rdname getME.tessivorn
getME.tessivorn <- function(object, name, ...) {
  if (!is.character(name) || length(name) != 1L || !name %in% getME_names)
    stop(sprintf("getME() of a tessivorn fit knows %s", paste(getME_names, collapse = ", ")),
         call. = FALSE)
  switch(name,
         X = model.matrix.tessivorn(object),
         Z = model.matrix.tessivorn(object, type = "random"),
         Zt = Matrix::t(model.matrix.tessivorn(object, type = "random")),
         y = object$y,
         mu = fitted.tessivorn(object),
         beta = , fixef = fixef.tessivorn(object),
         b = object$gamma,
         theta = relative_theta(object),
         lower = stats::setNames(c(rep(0, length(object$sd)), rep(-Inf, length(object$hyper))),
                                 names(relative_theta(object))),
         sigma = sigma.tessivorn(object),
         flist = grouping_factors(object),
         cnms = lapply(VarCorr.tessivorn(object), function(m) colnames(m)),
         n = nobs.tessivorn(object),
         p = length(object$beta),
         q = length(object$gamma))
}

# Standard deviations (relative to sigma for gaussian fits) and the other
# hyper-parameters, named as in the fit.
relative_theta <- function(object) {
  sd <- object$sd
  if (isTRUE(object$family_info$residual_sd)) sd <- sd / object$scale
  c(sd, object$hyper)
}

# The grouping factors of the fit's (lhs | g) terms, by grouping variable.
grouping_factors <- function(object) {
  env <- environment(object$formula)
  bars <- Filter(function(r) r$kind == "bar", object$parsed$random)
  groups <- unlist(lapply(bars, `[[`, "groups"), recursive = FALSE)
  out <- lapply(groups, function(g) factor(newdata_group_key(g, object$frame, env)))
  names(out) <- vapply(groups, deparse1, "")
  out[!duplicated(names(out))]
}

#' lme4's refit() of other packages' fits
#'
#' tessivorn's \code{\link{refit}()} generic masks lme4's when tessivorn is
#' attached after lme4; these methods hand the fits of other packages to
#' the methods they have on lme4's generic: lme4's own for \code{"merMod"}
#' fits, glmmTMB's for glmmTMB fits, and so on. (With lme4 attached last,
#' lme4's generic finds tessivorn's method for tessivorn fits.)
#'
#' @param object a fit of lme4 (\code{"merMod"}) or of another package with
#'   a method for lme4's \code{refit()}.
#' @param newresp the new response.
#' @param ... passed on to that method.
#' @return The refitted fit, from the method on lme4's generic.
#' @export
refit.merMod <- function(object, newresp, ...) {
  refit_on_lme4_generic(object, newresp, ..., caller = parent.frame())
}

#' @rdname refit.merMod
#' @export
refit.default <- function(object, newresp, ...) {
  refit_on_lme4_generic(object, newresp, ..., caller = parent.frame())
}

# Runs the method as if called from `caller`: glmmTMB's finds the fit's data
# in the frame that called refit().
refit_on_lme4_generic <- function(object, newresp, ..., caller) {
  what <- sprintf("refit() of a fit of class \"%s\"", class(object)[1L])
  if (!requireNamespace("lme4", quietly = TRUE))
    stop(what, " needs lme4, whose generic holds the other packages' methods", call. = FALSE)
  # the method itself, looked up by class: dispatching through lme4's
  # generic from here would find these methods again
  # an S4 fit (lme4's glmerMod) lists its superclasses (merMod) through is()
  for (cl in if (isS4(object)) methods::is(object) else class(object)) {
    method <- utils::getS3method("refit", cl, optional = TRUE, envir = asNamespace("lme4"))
    if (!is.null(method)) return(do.call(method, list(object, newresp, ...), envir = caller))
  }
  stop(what, " is not available: neither tessivorn nor another package has a method for it",
       call. = FALSE)
}
