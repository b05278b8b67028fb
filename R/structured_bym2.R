# bym2(region, graph): region effects b = sd (sqrt(1 - phi) v + sqrt(phi) u)
# with v iid N(0, 1) and u an intrinsic CAR scaled to generalised variance 1
# in each connected component (regions without neighbours: u ~ N(0, 1)),
# summing to zero within each component. The latent effects are (b, u) with
# the constraints on u imposed in the fit, u having the sparse precision Q*
# on its range and b | u ~ N(sd sqrt(phi) u, sd^2 (1 - phi) I), so the
# joint precision is sparse; the observations load on b only. (With the
# basis method, u = V z for a sparse basis V of the constrained space and
# z has the sparse precision R = V' Q* V.)

# Basis of the effects that sum to zero within each connected component:
# one column e_child - e_parent per edge of a breadth-first spanning tree of
# the component (a region alone: its unit vector). Unlike the orthonormal
# basis of icar() every column has at most two nonzeros, so the coupling
# b' V z of BYM2 ties each region to its few tree edges only, which keeps
# the Hessian of the term sparse in every row.
spanning_tree_basis <- function(adj, components) {
  n <- nrow(adj)
  position <- integer(n)
  for (members in components) position[members] <- seq_along(members)
  edges <- methods::as(adj, "TsparseMatrix")
  # parent: the neighbour reached first by the breadth-first search
  earlier <- position[edges@i + 1L] < position[edges@j + 1L]
  child <- edges@j[earlier] + 1L
  neighbour <- edges@i[earlier] + 1L
  first <- order(child, position[neighbour])
  keep <- first[!duplicated(child[first])]
  child <- child[keep]
  parent <- neighbour[keep]
  alone <- unlist(components[lengths(components) == 1L])
  k <- length(child)
  sparseMatrix(i = c(child, parent, alone), j = c(seq_len(k), seq_len(k), k + seq_along(alone)),
               x = c(rep(1, k), rep(-1, k), rep(1, length(alone))),
               dims = c(n, k + length(alone)))
}

# Beyond |logit phi| = 12 the precision of one part exceeds the other's by
# e^12 or more and the Laplace approximation loses its digits to rounding
# (at phi -> 1 the log determinant of the inner Hessian and the normalising
# constant cancel to nothing); the estimate then stays at the bound, phi
# within 6e-6 of 0 or 1.
bym2_logit_phi_bounds <- matrix(c(-12, 12), 1L)

re_term_bym2 <- function(region, graph, label = NULL) {
  names <- term_names("bym2", "region", substitute(region), label)
  icar <- icar_structure(region, graph, names$label)
  Q_scaled <- scale_components(icar$Q0, icar$components)
  n <- nrow(Q_scaled)
  Z_regions <- plain_dgC(node_incidence(icar$nodes$node, n))
  if (by_basis()) {
    V <- spanning_tree_basis(graph_adjacency(graph, names$label)$adj, icar$components)
    R <- coefficient_precision(Q_scaled, V)
    constraints <- list(log_det = sparse_log_det(R))
  } else {
    V <- plain_dgC(Matrix::Diagonal(n, x = rep(1, n)))
    constraints <- structure_constraints(Q_scaled, component_null_space(icar$components, n),
                                         NULL, Z_regions)
    R <- if (is.null(constraints$fill)) Q_scaled else Q_scaled + constraints$fill
  }
  if (!is.finite(constraints$log_det))
    term_abort(names$label, "the precision of the scaled structured effects is not numerically positive definite")
  m <- ncol(V)
  k <- if (is.null(constraints$A)) 0L else nrow(constraints$A)
  zero <- function(rows, cols) Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(),
                                                    dims = c(rows, cols))
  new_re_term(
    label = names$label, grpvar = names$grpvar,
    Z = cbind(Z_regions, zero(length(icar$nodes$node), m)),
    sd_names = names$label, sd_index = rep(1L, n + m),
    expand = rbind(cbind(Matrix::Diagonal(n), zero(n, m)), cbind(zero(n, n), V)),
    effects = data.frame(grpvar = names$grpvar,
                         term = rep(c(names$label, paste0(names$label, ":structured")), each = n),
                         grp = rep(icar$nodes$labels, 2L)),
    structure = list(precision = bym2_precision(V, R, constraints$log_det, k),
                     hyper_names = paste0(names$label, ".logitphi"), hyper_start = 0,
                     hyper_bounds = bym2_logit_phi_bounds),
    constraints = if (k) list(A = cbind(zero(k, n), constraints$A), Q0 = Q_scaled,
                              null = constraints$null, filled = constraints$filled))
}
