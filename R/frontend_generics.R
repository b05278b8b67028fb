# The generics of stats that methods of tessivorn fits extend, imported so
# that the namespace registers its methods with only base attached (as when
# a saved fit is read in a session that has not attached stats).

#' @importFrom stats anova coef confint family fitted formula logLik
#' @importFrom stats model.frame nobs predict residuals sigma simulate vcov
NULL
