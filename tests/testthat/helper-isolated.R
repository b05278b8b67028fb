# Runs code in a fresh R process, so that a crash of the library fails the
# test instead of ending the test run. `crash_setup` builds small fixtures
# in that process: valid model terms, packs, a cleared handle and `routine()`
# to reach a registered routine directly.

crash_setup <- quote({
  suppressPackageStartupMessages({library(tessivorn); library(Matrix)})
  routine <- function(name) getFromNamespace(paste0("_tessivorn_", name), "tessivorn")
  cfg <- list(beta = 0, gamma = rep(0, 3), theta = 1)
  x <- c(0, 0.1, -0.2, 0.3, 1)
  obs <- density_data(y = c(1, 0, 2), X = rep(1, 3), A = diag(3), n_theta = 1,
                      density = "poisson_obs")
  re <- density_data(n_beta = 1, n_gamma = 3, n_theta = 1, precision = rep(1, 3))
  rw <- density_data(n_beta = 1, n_gamma = 3, n_theta = 1,
                     precision = list(Q = crossprod(diff(diag(3))), rank = 2))
  dm <- density_data(y = c(1, 2, 0), X = rep(1, 3), A = diag(3), strata = c(1, 1, 2),
                     n_theta = 1, density = "dirichlet_multinomial")
  h <- random_pack(re, cfg)
  cleared <- random_pack(re, cfg)
  invisible(combine_packs(cleared))
  pattern <- function(i, p, nrow) {
    m <- new("ngCMatrix", i = integer(), p = integer(length(p)),
             Dim = c(as.integer(nrow), length(p) - 1L))
    m@i <- as.integer(i)
    m@p <- as.integer(p)
    m
  }
})

run_isolated <- function(code) {
  callr::r(function(setup, code) {
    env <- new.env()
    eval(setup, env)
    tryCatch({
      eval(code, env)
      "no error"
    }, error = function(e) paste("error:", conditionMessage(e)))
  }, args = list(setup = crash_setup, code = code))
}

# Each case must end in an R error in its process (a crash makes callr::r()
# itself fail, which fails the test).
expect_clean_errors <- function(cases) {
  skip_if_not_installed("callr")
  for (code in cases)
    expect_match(run_isolated(code), "^error: ", info = deparse1(code))
}
