# bym2() terms: the exact Gaussian marginal likelihood with the covariance
# of the region effects written from the definition, derivatives of the
# Laplace log likelihood, the prior used by simulate(), methods and errors.

bym2_fixture <- local({
  set.seed(31)
  node <- c(1:7, 1:7, 2, 5, 3)
  n <- length(node)
  list(node = node, n = n, X = cbind(1, round(rnorm(n), 2)),
       y = round(sin(node) + rnorm(n, sd = 0.3), 3), counts = rpois(n, 3))
})

# Cov(b) / sd^2 = (1 - phi) I + phi S with S the pseudo-inverse of the graph
# Laplacian scaled to a geometric mean variance of 1 per component (1 for a
# region without neighbours).
bym2_covariance <- function(adj, sd, phi) {
  n <- nrow(adj)
  S <- matrix(0, n, n)
  comp <- component_ids(adj)
  for (members in split(seq_len(n), comp)) {
    if (length(members) == 1L) {
      S[members, members] <- 1
      next
    }
    P <- sym_pinv(graph_laplacian(adj[members, members, drop = FALSE]))
    S[members, members] <- P / exp(mean(log(diag(P))))
  }
  sd^2 * ((1 - phi) * diag(n) + phi * S)
}

# Connected components by repeated neighbourhood growth.
component_ids <- function(adj) {
  n <- nrow(adj)
  comp <- integer(n)
  k <- 0L
  for (i in seq_len(n)) {
    if (comp[i]) next
    k <- k + 1L
    reach <- i
    repeat {
      grown <- union(reach, which(colSums(adj[reach, , drop = FALSE]) > 0))
      if (length(grown) == length(reach)) break
      reach <- grown
    }
    comp[reach] <- k
  }
  comp
}

bym2_graphs <- list(
  "connected" = adjacency(7, rbind(c(1, 2), c(2, 3), c(3, 4), c(4, 5), c(5, 6), c(6, 7),
                                   c(1, 3), c(2, 5), c(4, 7))),
  "two islands and a region without neighbours" = adjacency(7, rbind(c(1, 2), c(2, 3), c(1, 3), c(4, 5), c(5, 6))))

test_that("bym2 gives the exact Gaussian marginal log likelihood and exact derivatives", {
  fx <- bym2_fixture
  for (method in c("factor", "basis")) for (graph in names(bym2_graphs)) {
    adj <- bym2_graphs[[graph]]
    name <- paste(method, graph)
    term <- built_with(method, function() tessivorn:::re_term_bym2(fx$node, adj, label = "bym2(region)"))
    A <- term$constraints$A
    prec <- term$structure$precision
    n_hyper <- 2
    pack <- latent_pack(term$Z, prec, n_hyper, fx$y, fx$X, "gaussian")
    for (logit_phi in c(-1.2, 0.9)) {
      par <- c(0.2, -0.4, log(0.4), log(0.8), logit_phi)
      G <- bym2_covariance(adj, 0.8, plogis(logit_phi))
      expect_equal(latent_fit(pack, par, constraints = A)$log_lik,
                   gaussian_marginal(fx$y, fx$X, par[1:2], 0.4, incidence(fx$node, 7), G),
                   tolerance = 1e-9, info = name)
      if (method == "basis") {
        # the prior that simulate() draws from has the same covariance of b
        Q <- tessivorn:::structured_precision_at(prec, log(0.8), logit_phi)
        b_cov <- solve(as.matrix(Q))[1:7, 1:7]
        expect_equal(b_cov, G, tolerance = 1e-9, info = name)
      }
    }
    if (method == "factor")
      # simulate() draws the structured part from the scaled structure's pseudo-inverse
      expect_equal(constrained_draw_covariance(term$constraints), bym2_covariance(adj, 1, 1),
                   tolerance = 1e-9, info = name)
    expect_laplace_gradient(pack, c(0.2, -0.4, log(0.4), log(0.8), 0.3), name, A)
    poisson <- latent_pack(term$Z, prec, n_hyper, fx$counts, fx$X, "poisson")
    expect_laplace_gradient(poisson, c(0.5, 0.1, log(0.6), -0.5), paste(name, "poisson"), A)
    expect_trace_matches_sweeps(term$Z, prec, n_hyper, fx$counts, fx$X, "poisson",
                                c(0.5, 0.1, log(0.6), -0.5), paste(name, "trace"))
  }
})

test_that("the scaling of the structured part uses the selected inverse correctly", {
  adj <- adjacency(9, rbind(c(1, 2), c(2, 3), c(3, 4), c(4, 5), c(5, 6), c(6, 7), c(7, 8),
                            c(8, 9), c(1, 5), c(2, 9)))
  t <- c(0, 0.4, 1.5, 1.7, 3, 4.2, 4.3)
  s <- slope_differences(t)
  # structure matrix and a basis of its null space
  cases <- list(icar = list(Q0 = graph_laplacian(adj), N = matrix(1, 9, 1)),
                rw2 = list(Q0 = crossprod(s$D2, s$D2 * s$w), N = cbind(1, t)))
  for (name in names(cases)) {
    Q0 <- cases[[name]]$Q0
    expect_equal(tessivorn:::generalised_variance(Matrix::Matrix(Q0, sparse = TRUE), cases[[name]]$N),
                 exp(mean(log(diag(sym_pinv(Q0))))), tolerance = 1e-10, info = name)
  }
})

test_that("methods of a fit with a bym2 term", {
  set.seed(4)
  adj <- bym2_graphs[["connected"]]
  d <- data.frame(region = rep(1:7, 6), x = rnorm(42))
  d$y <- rpois(42, exp(0.5 + 0.3 * d$x + c(-1, -0.5, 0, 0.2, 0.5, 1, 0.3)[d$region]))
  fit <- quiet_fit(y ~ x + bym2(region, adj), data = d, family = poisson)
  # phi tends to 1 here: the estimate stops at the bound of logit phi with a
  # log likelihood that has converged to the supremum's digits
  expect_equal(fit$hyper[[1]], 12, tolerance = 1e-4)
  expect_equal(as.numeric(logLik(fit)), -72.2466, tolerance = 1e-6)
  # a refit starts at the bound and keeps to it
  again <- suppressWarnings(refit(fit, d$y))
  expect_lte(again$hyper[[1]], 12)
  expect_equal(as.numeric(logLik(again)), as.numeric(logLik(fit)), tolerance = 1e-8)
  phi <- attr(VarCorr(fit), "correlation")[["bym2(region, adj)"]]
  expect_equal(unname(phi), plogis(fit$hyper[[1]]))
  expect_output(print(VarCorr(fit)), "bym2 phi")
  re <- ranef(fit)$region
  expect_identical(names(re), c("bym2(region, adj)", "bym2(region, adj):structured"))
  # the structured part sums to zero; the total effect is what predictions use
  expect_equal(sum(re[[2]]), 0, tolerance = 1e-10)
  expect_equal(unname(predict(fit) - as.vector(model.matrix(~ x, d) %*% fit$beta)),
               re[[1]][d$region], tolerance = 1e-10)
  expect_equal(unname(predict(fit, d[c(2, 9), ])), unname(predict(fit)[c(2, 9)]))
  expect_identical(dim(simulate(fit, nsim = 2, seed = 1)), c(42L, 2L))
})

test_that("hyper_bounds of a term are checked against its hyper-parameters", {
  term <- tessivorn:::re_term_bym2(c(1:7, 1:7), bym2_graphs[["connected"]], label = "b")
  rebuilt <- function(bounds) {
    structure <- term$structure
    structure$hyper_bounds <- bounds
    new_re_term(term$label, term$grpvar, term$Z, sd_names = term$sd_names,
                sd_index = term$sd_index, expand = term$expand, effects = term$effects,
                structure = structure)
  }
  expect_identical(rebuilt(NULL)$structure$hyper_bounds, cbind(-Inf, Inf))
  for (bounds in list(matrix(c(1, 2), 1L), c(-1, 1), matrix(c(-1, NA), 1L),
                      matrix(c(-1, 1, -2, 2), 2L)))
    expect_error(rebuilt(bounds), "hyper_bounds of term b must be a 1 x 2 matrix")
})

test_that("bym2 terms refuse regions that do not match the graph", {
  adj <- bym2_graphs[["connected"]]
  d <- data.frame(y = rpois(8, 2), region = c(1:7, 8), r7 = c(1:7, 7))
  cases <- list(
    list(quote(y ~ bym2(region, adj)), "not a node number of graph"),
    list(quote(y ~ bym2(r7, adj[1:6, ])), "square adjacency matrix"),
    list(quote(y ~ bym2(r7, replace(adj, 4, 1))), "symmetric"),
    list(quote(y ~ bym2(r7 | region, adj)), "does not take a grouping variable"))
  for (case in cases)
    expect_error(tessivorn(eval(case[[1]]), data = d, family = poisson), case[[2]],
                 info = deparse1(case[[1]]))
})
