# What the build of the installed package was given: the package compiles
# with R's OpenMP flags, so it has OpenMP exactly when R reports some.
built_with_openmp <- function() {
  flags <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "SHLIB_OPENMP_CXXFLAGS"),
                   stdout = TRUE)
  any(grepl("openmp", flags))
}

# The package's internal test entry (not part of the API).
test_probe <- function(what, ...) {
  .Call(getFromNamespace("_tessivorn_test_probe", "tessivorn"), what, list(...))
}
