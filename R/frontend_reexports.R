# The mixed-model generics of nlme, re-exported as lme4 and glmmTMB do, so
# that fixef(), ranef() and VarCorr() work on tessivorn fits without
# attaching nlme.

#' @importFrom nlme fixef
#' @export
nlme::fixef

#' @importFrom nlme ranef
#' @export
nlme::ranef

#' @importFrom nlme VarCorr
#' @export
nlme::VarCorr

# The stats generics that the methods of tessivorn fits extend, and gaussian,
# the default family: imported so that the methods register and the default
# works when only base R is attached.
#' @importFrom stats coef confint family formula gaussian logLik model.frame nobs sigma
#'   vcov
NULL
