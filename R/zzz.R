# Methods for generics of suggested packages, registered when such a package
# is loaded (now or later), so that it stays optional.

.onLoad <- function(libname, pkgname) {
  register_s3_method("sandwich", "estfun", "tessivorn", estfun.tessivorn)
  register_s3_method("sandwich", "bread", "tessivorn", bread.tessivorn)
  invisible()
}

register_s3_method <- function(pkg, generic, class, fun) {
  register <- function(...) {
    if (isNamespaceLoaded(pkg))
      registerS3method(generic, class, fun, envir = asNamespace(pkg))
  }
  register()
  setHook(packageEvent(pkg, "onLoad"), register)
}
