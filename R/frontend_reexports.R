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
