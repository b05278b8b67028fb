# Runs code in a separate R process, so that a crash of the library fails
# the test instead of ending the test run. The process is kept between cases
# and replaced when one dies. `crash_setup` builds fresh fixtures for every
# case: valid model terms, packs, a cleared handle and `routine()` to reach a
# registered routine directly.

crash_setup <- bquote({
  suppressPackageStartupMessages({library(tessivorn); library(Matrix)})
  routine <- .(routine)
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

isolated_session <- local({
  session <- NULL
  function() {
    if (is.null(session) || !session$is_alive()) {
      session <<- callr::r_session$new()
      session$run(function() {
        suppressPackageStartupMessages({library(tessivorn); library(Matrix)})
      })
    }
    session
  }
})

# The outcome of `code` as a string: "error: <message>" or "no error". A
# crash of the process makes the run itself fail.
run_isolated <- function(code) {
  isolated_session()$run(function(setup, code) {
    env <- new.env()
    eval(setup, env)
    tryCatch({
      eval(code, env)
      "no error"
    }, error = function(e) paste("error:", conditionMessage(e)))
  }, args = list(setup = crash_setup, code = code))
}

# Each case must end in an R error (a crash fails the test).
expect_clean_errors <- function(cases) {
  skip_if_not_installed("callr")
  for (code in cases)
    expect_match(run_isolated(code), "^error: ", info = deparse1(code))
}
