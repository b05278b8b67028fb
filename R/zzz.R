# Methods for generics of suggested packages, registered when such a package
# is loaded (now or later), so that it stays optional.

.onLoad <- function(libname, pkgname) {
  methods <- suggested_package_methods()
  for (pkg in names(methods))
    for (generic in names(methods[[pkg]]))
      register_s3_method(pkg, generic, "tessivorn", methods[[pkg]][[generic]])
  invisible()
}

# By package, the methods of its generics for "tessivorn" fits.
suggested_package_methods <- function() {
  c(list(sandwich = list(estfun = estfun.tessivorn, bread = bread.tessivorn),
         lme4 = list(getME = getME.tessivorn, refit = refit.tessivorn),
         emmeans = list(recover_data = recover_data.tessivorn,
                        emm_basis = emm_basis.tessivorn),
         generics = list(tidy = tidy.tessivorn, glance = glance.tessivorn,
                         augment = augment.tessivorn),
         marginaleffects = list(get_coef = get_coef.tessivorn, set_coef = set_coef.tessivorn,
                                get_vcov = get_vcov.tessivorn,
                                get_predict = get_predict.tessivorn),
         DHARMa = dharma_methods()),
    insight_methods())
}

register_s3_method <- function(pkg, generic, class, fun) {
  register <- function(...) {
    if (isNamespaceLoaded(pkg))
      registerS3method(generic, class, fun, envir = asNamespace(pkg))
  }
  register()
  setHook(packageEvent(pkg, "onLoad"), register)
}
