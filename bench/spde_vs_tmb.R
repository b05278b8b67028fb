# Poisson counts with a Matern field on a 2-D mesh (spde()), fitted with
# tessivorn() and, alternating in the same process, with a TMB template of
# the same model (tests/testthat/spde_tmb.cpp: TMB's SPDE precision from
# fmesher's finite-element matrices; its compile time is not counted).
# Whole fits are timed: tessivorn() (term construction, taping, search,
# standard errors) against TMB's MakeADFun, nlminb and sdreport.
# Cases:
#   spatial     5,000 counts, a mesh of about 1,000 nodes (target ratio <= 0.5)
#   large       100,000 counts on about 5,000 nodes, tessivorn() only (< 60 s)
#   space-time  AR(1) over 20 times x about 1,000 nodes, 5,000 counts (<= 0.5)
#   space-time-small  the same over 20 times x about 150 nodes
#   space-time-evaluation, space-time-small-evaluation  one evaluation of
#               each side instead of whole fits (evaluation_case())
# Prints medians over the rounds (elapsed, and the process's CPU time, which
# a loaded machine inflates less), the ratios and the log likelihoods.
# Usage: Rscript bench/spde_vs_tmb.R [rounds] [case ...]   (from the repository root)
suppressPackageStartupMessages(library(tessivorn))
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) && grepl("^[0-9]+$", args[1])) as.integer(args[1]) else 3L
cases <- setdiff(args, as.character(rounds))
if (!length(cases)) cases <- c("spatial", "space-time", "large")
cat("load:", system("uptime", intern = TRUE), "\n")

# A mesh of about `nodes` nodes on the unit square.
square_mesh <- function(nodes) {
  edge <- sqrt(2.6 / nodes)
  boundary <- fmesher::fm_segm(rbind(c(0, 0), c(1, 0), c(1, 1), c(0, 1)), is.bnd = TRUE)
  fmesher::fm_mesh_2d(boundary = boundary, max.edge = c(edge, 4 * edge), offset = c(edge, 0.2))
}

simulate_counts <- function(n, n_times = 1L, seed = 1L) {
  set.seed(seed)
  d <- data.frame(x = runif(n), y = runif(n), w = rnorm(n),
                  year = sample.int(n_times, n, replace = TRUE))
  field <- sin(4 * d$x) * cos(3 * d$y) + 0.3 * sin(d$year / 3 + 2 * d$x)
  d$count <- rpois(n, exp(0.3 + 0.2 * d$w + field))
  d
}

time_tessivorn <- function(d, mesh, space_time) {
  f <- if (space_time) count ~ w + spde(x, y, mesh = mesh, time = year)
    else count ~ w + spde(x, y, mesh = mesh)
  t <- system.time(fit <- tessivorn(f, data = d, family = poisson))
  list(time = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]], log_lik = as.numeric(logLik(fit)),
       log_kappa = fit$hyper[[grep("logkappa$", names(fit$hyper))]])
}

tmb_ready <- requireNamespace("TMB", quietly = TRUE)
if (tmb_ready) {
  # compiled once into a directory kept across runs (TMB's compile takes minutes)
  dir <- file.path(dirname(tempdir()), "tessivorn-spde-tmb")
  dir.create(dir, showWarnings = FALSE)
  source_file <- file.path(dir, "spde_tmb.cpp")
  if (!file.exists(TMB::dynlib(file.path(dir, "spde_tmb"))) ||
      !identical(readLines(source_file, warn = FALSE), readLines("tests/testthat/spde_tmb.cpp"))) {
    file.copy("tests/testthat/spde_tmb.cpp", source_file, overwrite = TRUE)
    invisible(capture.output(TMB::compile(source_file)))
  }
  dyn.load(TMB::dynlib(file.path(dir, "spde_tmb")))
}

time_tmb <- function(d, mesh, space_time, start_log_kappa) {
  t <- system.time({
    fem <- fmesher::fm_fem(mesh, order = 2L)
    n_t <- if (space_time) max(d$year) else 1L
    A <- fmesher::fm_basis(mesh, loc = cbind(d$x, d$y))
    A <- methods::as(A, "TsparseMatrix")
    step <- if (space_time) d$year else rep(1L, nrow(d))
    A <- Matrix::sparseMatrix(i = A@i + 1L, j = (step[A@i + 1L] - 1L) * mesh$n + A@j + 1L,
                              x = A@x, dims = c(nrow(d), mesh$n * n_t))
    obj <- TMB::MakeADFun(
      list(family = 1L, y = d$count, X = model.matrix(~ w, d), A = A,
           spde = list(M0 = fem$c0, M1 = fem$g1, M2 = fem$g2)),
      list(beta = c(log(mean(d$count)), 0), log_sigma_e = 0, log_sigma = log(0.5),
           log_kappa = start_log_kappa, rhopar = 0, omega = matrix(0, mesh$n, n_t)),
      random = "omega", DLL = "spde_tmb", silent = TRUE,
      map = c(list(log_sigma_e = factor(NA)), if (!space_time) list(rhopar = factor(NA))))
    opt <- nlminb(obj$par, obj$fn, obj$gr)
    TMB::sdreport(obj)
  })
  list(time = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]], log_lik = -opt$objective)
}

run_case <- function(name, n, nodes, n_times, with_peer) {
  mesh <- square_mesh(nodes)
  d <- simulate_counts(n, n_times)
  space_time <- n_times > 1L
  ours <- peer <- list()
  for (r in seq_len(rounds)) {
    # alternate which side runs first
    sides <- if (r %% 2L) c("ours", "peer") else c("peer", "ours")
    for (side in sides) {
      if (side == "ours") ours[[r]] <- time_tessivorn(d, mesh, space_time)
      else if (with_peer) peer[[r]] <- time_tmb(d, mesh, space_time, ours[[max(1L, r - 1L)]]$log_kappa %||% 0)
      else next
      # each side as it ends: a long case is readable before the other ends
      run <- if (side == "ours") ours[[r]] else peer[[r]]
      cat(sprintf("  round %d %s: %.2f s, CPU %.2f s, log lik %.6f\n", r,
                  if (side == "ours") "tessivorn" else "TMB", run$time, run$cpu, run$log_lik))
    }
  }
  med <- function(x, what = "time") stats::median(vapply(x, `[[`, 0, what))
  cat(sprintf("%-10s %6d counts, %4d nodes x %2d times: tessivorn %.2f s, CPU %.2f s (log lik %.6f)",
              name, n, mesh$n, n_times, med(ours), med(ours, "cpu"), ours[[1L]]$log_lik))
  if (with_peer)
    cat(sprintf("; TMB %.2f s, CPU %.2f s (log lik %.6f); ratio %.2f, CPU ratio %.2f", med(peer),
                med(peer, "cpu"), peer[[1L]]$log_lik, med(ours) / med(peer),
                med(ours, "cpu") / med(peer, "cpu")))
  cat("\n")
}

# One evaluation of each side at the same parameters, for a case whose whole
# fits take too long to repeat: the setup (our packs; TMB's MakeADFun), the
# first evaluation with derivatives from zero random effects, and one from
# the mode at parameters moved by 0.01 (as the outer search's steps are).
inner_grad_tol <- 1e-8
evaluation_case <- function(name, n, nodes, n_times) {
  mesh <- square_mesh(nodes)
  d <- simulate_counts(n, n_times)
  setup <- system.time({
    model <- tessivorn(count ~ w + spde(x, y, mesh = mesh, time = year), data = d,
                       family = poisson, fit = FALSE)
    pack <- tessivorn:::build_model_pack(model$model_data)
  })[["elapsed"]]
  par <- model$start
  gamma <- numeric(model$model_data$n_gamma)
  # tight as TMB's inner Newton (1e-8): inner_opt()'s default, 1e-3, leaves log
  # likelihoods off by 1e-2 here (fits use 1e-6)
  control <- list(grad.tol = inner_grad_tol)
  first <- system.time(at <- inner_opt(pack, par, gamma, control = control,
                                       full_output = TRUE))[["elapsed"]]
  warm <- system.time(moved <- inner_opt(pack, par + 0.01, at$inner_opt$solution,
                                         control = control))[["elapsed"]]
  cat(sprintf("%-10s %4d nodes x %2d times: tessivorn setup %.1f s, first evaluation %.1f s, from the mode %.1f s (log lik %.6f)\n",
              name, mesh$n, n_times, setup, first, warm, moved$log_lik))
  if (!tmb_ready) return(invisible())
  # the packs see the design in the layout's coordinates: the template gets
  # the same model parameters
  to_model <- function(p) as.vector(model$layout$J %*% p)
  moved_par <- to_model(par + 0.01)
  par <- to_model(par)
  peer_setup <- system.time({
    fem <- fmesher::fm_fem(mesh, order = 2L)
    A <- methods::as(fmesher::fm_basis(mesh, loc = cbind(d$x, d$y)), "TsparseMatrix")
    A <- Matrix::sparseMatrix(i = A@i + 1L, j = (d$year[A@i + 1L] - 1L) * mesh$n + A@j + 1L,
                              x = A@x, dims = c(nrow(d), mesh$n * n_times))
    obj <- TMB::MakeADFun(
      list(family = 1L, y = d$count, X = model.matrix(~ w, d), A = A,
           spde = list(M0 = fem$c0, M1 = fem$g1, M2 = fem$g2)),
      list(beta = par[1:2], log_sigma_e = 0, log_sigma = par[3], log_kappa = par[4],
           rhopar = par[5], omega = matrix(0, mesh$n, n_times)),
      random = "omega", DLL = "spde_tmb", silent = TRUE,
      map = list(log_sigma_e = factor(NA)))
  })[["elapsed"]]
  peer_first <- system.time({obj$fn(par); obj$gr(par)})[["elapsed"]]
  peer_warm <- system.time({value <- obj$fn(moved_par); obj$gr(moved_par)})[["elapsed"]]
  cat(sprintf("%-10s TMB setup %.1f s, first evaluation %.1f s, from the mode %.1f s (log lik %.6f); ratios %.2f, %.2f, %.2f\n",
              "", peer_setup, peer_first, peer_warm, -value, setup / peer_setup,
              first / peer_first, warm / peer_warm))
}

`%||%` <- function(a, b) if (is.null(a)) b else a
if ("spatial" %in% cases) run_case("spatial", 5000L, 1000L, 1L, tmb_ready)
if ("space-time" %in% cases) run_case("space-time", 5000L, 1000L, 20L, tmb_ready)
if ("space-time-small" %in% cases) run_case("space-time", 5000L, 150L, 20L, tmb_ready)
if ("space-time-evaluation" %in% cases) evaluation_case("space-time", 5000L, 1000L, 20L)
if ("space-time-small-evaluation" %in% cases) evaluation_case("space-time", 5000L, 150L, 20L)
if ("large" %in% cases) {
  rounds <- 1L
  run_case("large", 100000L, 5000L, 1L, FALSE)
}
cat("load:", system("uptime", intern = TRUE), "\n")
