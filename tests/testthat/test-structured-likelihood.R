# Laplace log likelihoods of models with structured random-effect terms
# against references written from the definitions of the terms.

st <- local({
  x <- seq(-1, 1, length.out = 14)
  node6 <- c(3, 1, 4, 1, 5, 2, 6, 2, 5, 3, 5, 4, 6, 1)
  node7 <- replace(node6, c(4, 11), 7)
  pos <- c(0, 0.4, 1.5, 1.7, 3, 4.2)
  list(X = cbind(1, x), node6 = node6, node7 = node7, pos = pos,
       y = round(sin(3 * x) + 0.4 * x + cos(7 * seq_along(x)), 3),
       counts = c(2, 0, 3, 1, 5, 1, 4, 0, 6, 2, 3, 2, 7, 1))
})

walk_precision <- function(t) {
  D <- first_differences(length(t))
  crossprod(D, D / diff(t))
}
rw2_precision <- function(t) {
  s <- slope_differences(t)
  crossprod(s$D2, s$D2 * s$w)
}
two_island_edges <- rbind(c(1, 2), c(2, 3), c(1, 3), c(4, 5), c(5, 6))
# Q0 with each block of nodes scaled to generalised variance 1: the
# geometric mean of the diagonal of its pseudo-inverse.
scaled_structure <- function(Q0, blocks = list(seq_len(nrow(Q0)))) {
  for (b in blocks) Q0[b, b] <- Q0[b, b] * exp(mean(log(diag(sym_pinv(Q0[b, b])))))
  Q0
}
# The structure matrix of N(0, Q^+) conditioned on A u = 0.
constrained_structure <- function(Q, A) {
  S <- sym_pinv(Q)
  sym_pinv(S - S %*% t(A) %*% solve(A %*% S %*% t(A), A %*% S))
}
extra_nodes <- sort(c(st$pos, 2.2, 5))

# term: builds the term; node: node of each observation; Q0: structure matrix.
structured_cases <- list(
  "rw1, unit spacing" = list(
    term = function() re_builder("rw1")(st$node6), node = st$node6,
    Q0 = walk_precision(1:6)),
  "rw1, irregular positions" = list(
    term = function() re_builder("rw1")(st$pos[st$node6]), node = st$node6,
    Q0 = walk_precision(st$pos)),
  "rw2, factor with an unobserved level" = list(
    term = function() re_builder("rw2")(factor(letters[st$node6], levels = letters[1:7])),
    node = st$node6, Q0 = rw2_precision(1:7)),
  "rw2, irregular positions" = list(
    term = function() re_builder("rw2")(st$pos[st$node6]), node = st$node6,
    Q0 = rw2_precision(st$pos)),
  "icar, connected" = list(
    term = function() re_builder("icar")(st$node6, adjacency(6, rbind(
      c(1, 2), c(2, 3), c(3, 4), c(4, 5), c(5, 6), c(1, 3), c(2, 5)))),
    node = st$node6, Q0 = graph_laplacian(adjacency(6, rbind(
      c(1, 2), c(2, 3), c(3, 4), c(4, 5), c(5, 6), c(1, 3), c(2, 5))))),
  "icar, two islands" = list(
    term = function() re_builder("icar")(st$node6, Matrix::Matrix(adjacency(6, two_island_edges), sparse = TRUE)),
    node = st$node6, Q0 = graph_laplacian(adjacency(6, two_island_edges))),
  "icar, two islands and a region without neighbours, named neighbour list" = list(
    term = function() {
      nb <- structure(list(c(2L, 3L), c(1L, 3L), c(1L, 2L), 5L, c(4L, 6L), 5L, 0L),
                      region.id = LETTERS[1:7])
      re_builder("icar")(LETTERS[st$node7], nb)
    },
    node = st$node7,
    Q0 = graph_laplacian(adjacency(7, two_island_edges)) + diag(rep(0:1, c(6, 1)))),
  "gmrf, full rank, matched by name" = list(
    term = function() {
      Q <- walk_precision(1:6) + diag(0.5, 6)
      dimnames(Q) <- list(letters[1:6], letters[1:6])
      re_builder("gmrf")(letters[st$node6], Q)
    },
    node = st$node6, Q0 = walk_precision(1:6) + diag(0.5, 6)),
  "gmrf, given rank" = list(
    term = function() re_builder("gmrf")(st$node6, graph_laplacian(adjacency(6, two_island_edges)), rank = 4),
    node = st$node6, Q0 = graph_laplacian(adjacency(6, two_island_edges))),
  "rw1, nodes beyond the data" = list(
    term = function() re_builder("rw1")(st$pos[st$node6], values = c(6.5, 5)),
    node = st$node6, Q0 = walk_precision(c(st$pos, 5, 6.5))),
  "rw2, nodes between and beyond the data, one of them observed" = list(
    term = function() re_builder("rw2")(st$pos[st$node6], values = c(5, 2.2, 3)),
    node = match(st$pos[st$node6], extra_nodes), Q0 = rw2_precision(extra_nodes)),
  "rw1, scaled, irregular positions" = list(
    term = function() re_builder("rw1")(st$pos[st$node6], scale.model = TRUE), node = st$node6,
    Q0 = scaled_structure(walk_precision(st$pos))),
  "rw2, scaled, irregular positions" = list(
    term = function() re_builder("rw2")(st$pos[st$node6], scale.model = TRUE), node = st$node6,
    Q0 = scaled_structure(rw2_precision(st$pos))),
  "icar, scaled, two islands and a region without neighbours" = list(
    term = function() re_builder("icar")(st$node7, adjacency(7, two_island_edges), scale.model = TRUE),
    node = st$node7,
    Q0 = scaled_structure(graph_laplacian(adjacency(7, two_island_edges)) + diag(rep(0:1, c(6, 1))),
                          list(1:3, 4:6))),
  "gmrf, full rank with two constraints" = list(
    term = function() re_builder("gmrf")(st$node6, walk_precision(1:6) + diag(0.5, 6),
                                         constr = list(A = rbind(1, c(1, -1, 0, 0, 2, 0)), e = c(0, 0))),
    node = st$node6,
    Q0 = constrained_structure(walk_precision(1:6) + diag(0.5, 6), rbind(1, c(1, -1, 0, 0, 2, 0)))),
  "gmrf, given rank with a constraint across its null space" = list(
    term = function() re_builder("gmrf")(st$node6, graph_laplacian(adjacency(6, two_island_edges)),
                                         rank = 4, constr = list(A = c(1, 0, 0, 0, 0, -1))),
    node = st$node6,
    Q0 = constrained_structure(graph_laplacian(adjacency(6, two_island_edges)), rbind(c(1, 0, 0, 0, 0, -1))))
)

test_that("Gaussian models with structured terms give the exact marginal log likelihood", {
  phi <- c(0.3, -0.5, log(0.6), log(0.9))
  for (method in c("factor", "basis")) for (name in names(structured_cases)) {
    case <- structured_cases[[name]]
    info <- paste(method, name)
    term <- built_with(method, case$term)
    A <- incidence(case$node, nrow(case$Q0))
    exact <- gaussian_marginal_log_lik(st$y, st$X, phi[1:2], exp(phi[3]), exp(phi[4]), A, case$Q0)
    expect_equal(re_term_log_lik(term, st$y, st$X, "gaussian", phi), exact,
                 tolerance = 1e-8, info = info)
    # the constrained effects have covariance sd^2 Q0^+
    effects <- term_effect_covariance(term)
    expect_equal(effects$cov, sym_pinv(case$Q0), tolerance = 1e-8, info = info)
    expect_equal(term$precision$log_det, effects$log_det, tolerance = 1e-8, info = info)
    # and the prior draws of simulate() have that covariance
    if (!is.null(term$constraints))
      expect_equal(constrained_draw_covariance(term$constraints), sym_pinv(case$Q0),
                   tolerance = 1e-8, info = info)
  }
})

test_that("an island without data leaves the fit on the factor exact", {
  # regions 4-6 form an island that no observation touches: the inner Hessian
  # is then singular along its constant, a constrained direction
  adj <- adjacency(7, two_island_edges)
  node <- c(1, 2, 3, 7, 1, 2, 3, 7, 2, 1, 3, 7, 1, 2)
  term <- built_with("factor", function() re_builder("icar")(node, adj))
  Q0 <- graph_laplacian(adj) + diag(rep(0:1, c(6, 1)))
  phi <- c(0.3, -0.5, log(0.6), log(0.9))
  exact <- gaussian_marginal_log_lik(st$y, st$X, phi[1:2], exp(phi[3]), exp(phi[4]),
                                     incidence(node, 7), Q0)
  expect_equal(re_term_log_lik(term, st$y, st$X, "gaussian", phi), exact, tolerance = 1e-8)
  expect_equal(term_effect_covariance(term)$cov, sym_pinv(Q0), tolerance = 1e-8)
})

test_that("a Poisson model with an rw1 term matches a direct Laplace calculation", {
  phi <- c(0.4, 0.6, log(0.8))
  for (method in c("factor", "basis")) for (positions in list(1:6, st$pos)) {
    term <- built_with(method, function() re_builder("rw1")(positions[st$node6]))
    reference <- poisson_laplace_log_lik(st$counts, st$X, phi[1:2], exp(phi[3]),
                                         incidence(st$node6, 6), walk_precision(positions))
    expect_equal(re_term_log_lik(term, st$counts, st$X, "poisson", phi), reference,
                 tolerance = 1e-6, info = method)
  }
})
