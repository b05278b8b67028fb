# Methods for generics of suggested packages, registered when such a package
# is loaded (now or later), so that it stays optional.

.onLoad <- function(libname, pkgname) {
  methods <- suggested_package_methods()
  for (pkg in names(methods))
    for (generic in names(methods[[pkg]]))
      register_s3_method(pkg, generic, "tessivorn", methods[[pkg]][[generic]])
  # marginaleffects accepts the classes named in this option besides its own
  on_package_load("marginaleffects", function(...) {
    classes <- getOption("marginaleffects_model_classes")
    options(marginaleffects_model_classes = union(classes, "tessivorn"))
  })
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
  # the hook may run after the caller's loop variables have moved on
  force(generic); force(class); force(fun)
  # releases of a package without this generic are left alone: an error
  # here would stop that package from loading
  on_package_load(pkg, function(...) {
    ns <- asNamespace(pkg)
    if (exists(generic, envir = ns, inherits = FALSE))
      registerS3method(generic, class, fun, envir = ns)
  })
}

# Runs `action` now if pkg is loaded, and whenever it is loaded later.
on_package_load <- function(pkg, action) {
  force(pkg)
  if (isNamespaceLoaded(pkg)) action()
  setHook(packageEvent(pkg, "onLoad"), action)
}
