# A package outside tessivorn (tests/client/tessivornclient) records its own
# Gaussian observation term y ~ N(beta + u[group], exp(theta1)^2) with CppAD
# and packs it through tessivorn's registered C interface. Its packs must
# behave exactly like the same model built from tessivorn's own terms.
# The client is built once, on first use, and reused by every test here.

has_cxx_compiler <- function() {
  r <- file.path(R.home("bin"), "R")
  cxx <- suppressWarnings(system2(r, c("CMD", "config", "CXX17"), stdout = TRUE,
                                  stderr = FALSE))
  words <- strsplit(trimws(paste(cxx, collapse = " ")), "[[:space:]]+")[[1]]
  length(words) > 0 && nzchar(words[1]) && nzchar(Sys.which(words[1]))
}

install_client <- function() {
  src <- tempfile("client-src")
  lib <- tempfile("client-lib")
  dir.create(src)
  dir.create(lib)
  # A copy, so the build leaves no objects in the source tree.
  file.copy(test_path("..", "client", "tessivornclient"), src, recursive = TRUE)
  libs <- unique(c(dirname(find.package("tessivorn")), .libPaths()))
  # R CMD check's R_TESTS names a startup file the child could not find.
  env <- c(paste0("R_LIBS=", shQuote(paste(libs, collapse = .Platform$path.sep))),
           "R_TESTS=")
  if (!nzchar(Sys.getenv("MAKEFLAGS"))) env <- c(env, "MAKEFLAGS=-j2")
  log <- suppressWarnings(system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "INSTALL", "--no-test-load", paste0("--library=", shQuote(lib)),
      shQuote(file.path(src, "tessivornclient"))),
    stdout = TRUE, stderr = TRUE, env = env))
  status <- attr(log, "status")
  if (!is.null(status) && status != 0)
    stop("installing the client package failed:\n",
         paste(utils::tail(log, 40), collapse = "\n"), call. = FALSE)
  list(lib = lib, ns = loadNamespace("tessivornclient", lib.loc = lib))
}

client_package <- local({
  installed <- NULL
  function() {
    skip_on_cran()
    skip_if_not(has_cxx_compiler(), "no C++ compiler")
    if (is.null(installed)) installed <<- install_client()
    installed
  }
})

client_model <- local({
  group <- rep(1:4, each = 3)
  y <- round(sin(seq_along(group)) + group / 2, 2)
  list(group = group, y = y, n_groups = 4L,
       A = Matrix::sparseMatrix(i = seq_along(group), j = group, x = 1),
       # recorded at `x`, evaluated elsewhere as well
       x = c(0.4, -0.3, 0.1, 0.2, -0.1, log(0.7), log(0.9)),
       x_eval = c(-0.2, 0.5, -0.4, 0.3, 0.6, log(1.3), log(0.5)),
       cfg = pack_config(transform_theta = TRUE))
})

client_random_pack <- function() {
  m <- client_model
  random_pack(density_data(n_beta = 1, n_gamma = m$n_groups, n_theta = 2, theta_map = 2,
                           precision = rep(1, m$n_groups)), m$cfg)
}

# The client's term and the random effects.
client_pack <- function(client, hessian = "discover") {
  m <- client_model
  term <- client$ns$gaussian_term_pack(m$y, m$group, m$n_groups, n_theta = 2, scale = 1,
                                       x = m$x, hessian = hessian)
  combine_packs(term, client_random_pack())
}

# The same model from tessivorn's terms, with the same observation groups.
own_pack <- function() {
  m <- client_model
  obs <- density_data(m$y, X = rep(1, length(m$y)), A = m$A, n_theta = 2, theta_map = 1,
                      density = "gaussian_obs")
  extra <- density_data(m$y, n_beta = 1, n_gamma = m$n_groups, n_theta = 2, theta_map = 1,
                        density = "gaussian_extra")
  combine_packs(obs_pack(obs, m$cfg, groups = m$group), parameter_pack(extra, m$cfg),
                client_random_pack())
}

client_log_dens <- function(x) {
  m <- client_model
  u <- x[1 + seq_len(m$n_groups)]
  sum(dnorm(m$y, x[1] + u[m$group], exp(x[6]), log = TRUE)) +
    sum(dnorm(u, 0, exp(x[7]), log = TRUE))
}

test_that("a client's recorded term evaluates like the package's own terms", {
  client <- client_package()
  own <- own_pack()
  for (hessian in c("discover", "pattern")) {
    pk <- client_pack(client, hessian)
    expect_s3_class(pk, "ad_pack_ptr")
    expect_identical(n_shards(pk), 5L)
    for (x in list(client_model$x, client_model$x_eval)) {
      info <- paste(hessian, format(x[1]))
      expect_equal(joint_log_dens(pk, x), client_log_dens(x), tolerance = 1e-12, info = info)
      expect_equal(joint_log_dens(pk, x), joint_log_dens(own, x), tolerance = 1e-12, info = info)
      expect_equal(joint_log_dens_grad(pk, x), fd_grad(function(z) joint_log_dens(pk, z), x),
                   tolerance = 1e-8, info = info)
      for (inner in c(FALSE, TRUE)) {
        expect_equal(joint_log_dens_grad(pk, x, inner = inner),
                     joint_log_dens_grad(own, x, inner = inner), tolerance = 1e-8, info = info)
        expect_equal(as.matrix(joint_log_dens_hessian(pk, x, inner = inner)),
                     as.matrix(joint_log_dens_hessian(own, x, inner = inner)),
                     tolerance = 1e-8, info = info)
      }
      expect_equal(as.matrix(joint_log_dens_hessian(pk, x)),
                   fd_jacobian(function(z) joint_log_dens_grad(pk, z), x),
                   tolerance = 1e-6, info = info, ignore_attr = TRUE)
    }
  }
  # Without a Hessian the record still gives values and gradients.
  flat <- client_pack(client, "none")
  expect_identical(shard_sizes(flat, 1)$nnz_hes_outer, 0L)
  expect_equal(joint_log_dens_grad(flat, client_model$x_eval),
               joint_log_dens_grad(own, client_model$x_eval), tolerance = 1e-8)
})

test_that("a Hessian pattern discovered through nested conditional expressions holds every entry", {
  client <- client_package()
  # points on every branch: either effect the larger, its softplus above or
  # below 1, the maximum above or below 0
  points <- list(c(0.3, 0.5, -0.2, 0.1), c(-1, -2, 0.5, -0.3), c(0.2, 1.5, 1.4, 0.4),
                 c(2, 0.1, -0.1, 0), c(-3, 0.2, 0.1, 1))
  for (k in seq_along(points)) {
    pk <- client$ns$cond_term_pack(points[[k]])
    for (x in points) {
      dense <- fd_jacobian(function(z) joint_log_dens_grad(pk, z), x)
      expect_equal(as.matrix(joint_log_dens_hessian(pk, x)), dense, tolerance = 1e-6,
                   ignore_attr = TRUE, info = sprintf("recorded at point %d, at %s", k,
                                                      paste(x, collapse = ", ")))
    }
  }
})

test_that("the Laplace approximation of a client's model matches the package's own", {
  client <- client_package()
  m <- client_model
  tight <- list(grad.tol = 1e-11, maxit = 500)
  own <- ad_pack(own_pack(), num_threads = 1)
  phi <- m$x_eval[c(1, 6, 7)]
  ref <- inner_opt(own, phi, rep(0, m$n_groups), control = tight)
  # Gaussian throughout, so the approximation is the exact marginal likelihood.
  V <- exp(2 * phi[2]) * diag(length(m$y)) + exp(2 * phi[3]) * as.matrix(Matrix::tcrossprod(m$A))
  r <- m$y - phi[1]
  exact <- -0.5 * (length(m$y) * log(2 * pi) + as.numeric(determinant(V)$modulus) +
                     sum(r * solve(V, r)))
  for (num_threads in 1:2) {
    pk <- ad_pack(client_pack(client), num_threads = num_threads)
    fit <- inner_opt(pk, phi, rep(0, m$n_groups), control = tight)
    expect_equal(fit$log_lik, ref$log_lik, tolerance = 1e-8, info = num_threads)
    expect_equal(fit$log_lik, exact, tolerance = 1e-8, info = num_threads)
    expect_equal(fit$inner_opt$solution, ref$inner_opt$solution, tolerance = 1e-8)
    expect_equal(fit$deriv$d_log_lik, ref$deriv$d_log_lik, tolerance = 1e-8)
    log_lik <- function(p) inner_opt(pk, p, fit$inner_opt$solution, control = tight,
                                     with_derivatives = FALSE)$log_lik
    expect_equal(fit$deriv$d_log_lik, fd_grad(log_lik, phi, h = 1e-4), tolerance = 1e-6)
  }
})

test_that("misuse of the interface stops with a clear error and frees what it took", {
  client <- client_package()
  cases <- c(
    outside_parameters = "finish_tape: local_to_global[2] = 4 is outside the 4 parameters",
    not_increasing = "finish_tape: local_to_global must be strictly increasing (position 2)",
    domain_size = "finish_tape: the recording has 2 domain variables but the domain lists 3",
    range = "finish_tape: the recording must have one range value (the log density), not 2",
    empty_domain = "finish_tape: the domain is empty",
    pattern_outside = "finish_tape: Hessian pattern entry 1 is outside the 3 domain positions",
    no_shards = "pack_from_shards: no shards given",
    null_shard = "pack_from_shards: shard 1 is NULL",
    repeated_shard = "pack_from_shards: shard 2 is listed twice",
    other_model = "pack_from_shards: shard 1 has 5 parameters (n_beta 1, n_theta 1) but shard 0 has 4 (n_beta 1, n_theta 1)",
    abi_number = "tessivorn pack ABI mismatch (client built against",
    layout = "the client package sees tessivorn's types with another layout")
  for (case in names(cases))
    expect_error(client$ns$misuse_interface(case), cases[[case]], fixed = TRUE, info = case)
  gc()
  # A pack of another parameter vector is refused by combine_packs().
  m <- client_model
  wide <- client$ns$gaussian_term_pack(m$y, m$group, m$n_groups, n_theta = 3, scale = 1,
                                       x = c(m$x, 0))
  expect_error(combine_packs(wide, client_random_pack()),
               "pack 2 has 7 parameters (n_beta 1, n_theta 2) but pack 1 has 8", fixed = TRUE)
})

test_that("the client sees the ABI number it was compiled against", {
  client <- client_package()
  header <- readLines(system.file("include", "tessivorn", "pack.h", package = "tessivorn"))
  abi <- as.integer(sub(".*TESSIVORN_PACK_ABI_VERSION[[:space:]]+", "",
                        grep("#define TESSIVORN_PACK_ABI_VERSION", header, value = TRUE)))
  expect_identical(client$ns$client_abi(), c(loaded = abi, compiled = abi))
})

test_that("registry hooks installed by a client track the live packs", {
  skip_if_not_installed("callr")
  client <- client_package()
  # The hooks are process-wide, so they are installed in a process of their own.
  res <- callr::r(function(lib) {
    suppressPackageStartupMessages(library(tessivorn))
    ns <- loadNamespace("tessivornclient", lib.loc = lib)
    before <- ns$registry_reset()
    ns$registry_install()
    re <- function() density_data(n_beta = 1, n_gamma = 3, n_theta = 1, precision = rep(1, 3))
    cfg <- pack_config(theta = 0.5)
    # combined and finalised packs must leave the registry
    pk <- ad_pack(combine_packs(random_pack(re(), cfg), random_pack(re(), cfg)),
                  num_threads = 2)
    dropped <- ad_pack(random_pack(re(), cfg), num_threads = 1)
    rm(dropped)
    gc()
    assigned <- owner_assigned(pk)
    after <- ns$registry_reset()
    list(before = before, assigned = assigned, after = after, reset = owner_assigned(pk))
  }, args = list(lib = client$lib),
  libpath = unique(c(client$lib, dirname(find.package("tessivorn")), .libPaths())))
  expect_false(res$before)
  expect_identical(res$assigned, c(TRUE, TRUE))
  expect_true(res$after)
  expect_identical(res$reset, c(FALSE, FALSE))
})
