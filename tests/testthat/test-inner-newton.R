# The inner search by damped Newton steps on the pack's factor against the
# trust-region search, and the hand-over from one to the other where Newton
# steps cannot go on.

test_that("Newton steps and the trust region find the same mode", {
  skip_if_not_installed("fmesher")
  set.seed(11)
  glmm <- data.frame(g = factor(rep(1:15, each = 8)), w = rnorm(120))
  glmm$count <- rpois(120, exp(0.3 + 0.4 * glmm$w + rnorm(15, sd = 0.6)[glmm$g]))
  grid <- expand.grid(r = 1:4, c = 1:5)
  neighbours <- adjacency(nrow(grid), which(as.matrix(dist(grid)) == 1 &
                                               upper.tri(diag(nrow(grid))), arr.ind = TRUE))
  areas <- data.frame(region = rep(seq_len(nrow(grid)), 3))
  areas$count <- rpois(nrow(areas), exp(0.5 + sin(areas$region / 4)))
  field <- spde_data(150, times = 1:3)
  field$count <- rpois(150, exp(0.2 + 0.5 * sin(3 * field$x)))
  mesh <- spde_mesh_2d(cbind(field$x, field$y))
  cases <- list(
    list(name = "poisson GLMM", formula = count ~ w + (1 | g), data = glmm),
    list(name = "icar in a basis of its constrained space",
         formula = count ~ icar(region, neighbours), data = areas, constraints = "basis"),
    list(name = "space-time spde", data = field,
         formula = count ~ w + spde(x, y, mesh = mesh, time = year)),
    # a range 1000 times the mesh's extent, where the outer search may probe:
    # an inner problem so ill-conditioned that the mode is resolved to 1e-8
    # only (the trust region's conjugate gradients took 30 times longer)
    list(name = "space-time spde at the bound of its range", data = field,
         formula = count ~ w + spde(x, y, mesh = mesh, time = year),
         at = function(par) replace(par, 4L, tessivorn:::spde_log_kappa_bounds(mesh, 2L)[1L]),
         tol = c(step = 1e-7, mode = 1e-6, log_lik = 1e-8, deriv = 1e-5)))
  usual <- c(step = 1e-10, mode = 1e-7, log_lik = 1e-10, deriv = 1e-6)
  tight <- list(grad.tol = 1e-10, maxit = 500)
  for (case in cases) {
    fit <- quiet_fit(case$formula, data = case$data, family = poisson(),
                     control = tessivorn_control(constraints = case$constraints %||% "factor"))
    pk <- tessivorn::model_pack(fit)
    # (away from the estimate, where no derivative vanishes)
    par <- if (is.null(case$at)) fit$par + 0.05 else case$at(fit$par)
    run <- function(method)
      inner_opt(pk, par, numeric(length(fit$gamma)), control = c(tight, method = method))
    newton <- run("newton")
    trust <- run("trust")
    expect_identical(newton$inner_opt$status, "Success", info = case$name)
    expect_true(newton$inner_opt$converged, info = case$name)
    expect_lte(newton$inner_opt$iterations, 10L, label = case$name)
    # Newton steps end at the mode; the trust region stops short of it by
    # up to 2e-8 (its radius collapses first)
    at <- fun_obj_fdfh(pk, par, newton$inner_opt$solution)
    tol <- case$tol %||% usual
    expect_lt(max(abs(solve(as.matrix(at$hessian), at$grad))), tol[["step"]])
    expect_equal(newton$inner_opt$solution, trust$inner_opt$solution, tolerance = tol[["mode"]],
                 info = case$name)
    expect_equal(newton$log_lik, trust$log_lik, tolerance = tol[["log_lik"]], info = case$name)
    expect_equal(newton$deriv$d_log_lik, trust$deriv$d_log_lik, tolerance = tol[["deriv"]],
                 info = case$name)
    # the default is Newton's result
    expect_identical(run("auto")$inner_opt$solution, newton$inner_opt$solution,
                     info = case$name)
  }
})

test_that("Newton steps hand over to the trust region where the inner Hessian is not positive definite", {
  # Student-t responses: with the last parameter raised, the residuals of
  # some groups at gamma = 0 are in the tails, where the density is convex,
  # and outweigh the prior's curvature; at the mode they are not.
  set.seed(12)
  d <- data.frame(g = factor(rep(1:6, each = 8)))
  d$y <- rnorm(48, sd = 0.5) + c(0, 0.3, -0.2, 0.1, -0.4, 30)[d$g]
  fit <- quiet_fit(y ~ 1 + (1 | g), data = d, family = student_t())
  pk <- tessivorn::model_pack(fit)
  par <- fit$par + c(0, 0, 0, 2)
  run <- function(method)
    inner_opt(pk, par, numeric(6), control = list(grad.tol = 1e-10, maxit = 500,
                                                  method = method))
  expect_lt(min(eigen(as.matrix(fun_obj_fdfh(pk, par, numeric(6))$hessian))$values), 0)
  newton <- suppressWarnings(run("newton"))
  expect_identical(newton$inner_opt$status, "Matrix is apparently singular")
  expect_false(newton$inner_opt$converged)
  expect_identical(newton$log_lik, NA_real_)
  auto <- run("auto")
  trust <- run("trust")
  expect_true(auto$inner_opt$converged)
  expect_equal(auto$inner_opt$solution, trust$inner_opt$solution, tolerance = 1e-8)
  expect_equal(auto$log_lik, trust$log_lik, tolerance = 1e-10)
})
