# The generics of stats that methods of tessivorn fits extend, and gaussian,
# the default family of tessivorn(): imported so that the namespace loads
# and registers its methods with only base attached (as when a saved fit is
# read in a session that has not attached stats).

#' @importFrom stats anova coef confint family fitted formula gaussian logLik
#' @importFrom stats model.frame nobs predict profile residuals sigma simulate vcov
NULL
