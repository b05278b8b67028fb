# What the build of the installed package was given: the package compiles
# with R's OpenMP flags, so it has OpenMP exactly when R's Makeconf has some.
built_with_openmp <- function() {
  conf <- readLines(file.path(R.home("etc"), "Makeconf"))
  flags <- sub("^SHLIB_OPENMP_CXXFLAGS *= *", "", grep("^SHLIB_OPENMP_CXXFLAGS *=", conf, value = TRUE))
  length(flags) == 1L && nzchar(trimws(flags))
}

# The package's internal test entry (not part of the API).
test_probe <- function(what, ...) {
  .Call(routine("test_probe"), what, list(...))
}
