# Intrinsic conditional autoregressive (icar) terms on a neighbourhood
# graph: adjacency input, connected components, and the sum-to-zero
# constraint within each component.

# Symmetric 0/1 adjacency ("dgCMatrix", zero diagonal) and node names of a
# graph given as an adjacency matrix or an spdep-style neighbour list.
graph_adjacency <- function(graph, label) {
  if (is.list(graph) && !is.data.frame(graph)) return(neighbour_list_adjacency(graph, label))
  if (!is.matrix(graph) && !is(graph, "Matrix"))
    term_abort(label, "graph must be an adjacency matrix or a neighbour list, not %s",
               describe_value(graph))
  if (nrow(graph) != ncol(graph))
    term_abort(label, "graph must be a square adjacency matrix, not %d x %d", nrow(graph), ncol(graph))
  if (is.matrix(graph) && !is.numeric(graph) && !is.logical(graph))
    term_abort(label, "graph must be a numeric or logical adjacency matrix, not a %s matrix",
               typeof(graph))
  node_names <- node_dimnames(dimnames(graph), "graph", label)
  adj <- plain_dgC(graph)
  if (anyNA(adj@x)) term_abort(label, "graph must not contain NA")
  adj <- drop0(adj)
  if (!all(adj@x == 1))
    term_abort(label, "graph must hold only 0 and 1 (neighbours); found %s",
               format(adj@x[adj@x != 1][1L]))
  if (any(Matrix::diag(adj) != 0))
    term_abort(label, "graph has a self-loop at node %d: a region is not its own neighbour",
               which(Matrix::diag(adj) != 0)[1L])
  if (!isSymmetric(adj))
    term_abort(label, "graph must be symmetric: neighbourhood goes both ways")
  adj@Dimnames <- list(NULL, NULL)
  list(adj = adj, names = node_names)
}

# Node names from dimnames (rows, columns or both, then equal).
node_dimnames <- function(dn, what, label) {
  rows <- dn[[1L]]
  cols <- dn[[2L]]
  if (!is.null(rows) && !is.null(cols) && !identical(rows, cols))
    term_abort(label, "%s has different row and column names", what)
  node_names <- rows %||% cols
  if (!is.null(node_names) && (anyNA(node_names) || anyDuplicated(node_names)))
    term_abort(label, "%s node names must be unique and not NA", what)
  node_names
}

# Neighbour list: element i holds the node numbers of the neighbours of i
# (a single 0 for none, as spdep writes it); names from "region.id" or names().
neighbour_list_adjacency <- function(graph, label) {
  n <- length(graph)
  if (!n) term_abort(label, "graph has no nodes")
  ok <- vapply(graph, function(v) is.null(v) || (is.numeric(v) && is_whole(v)), logical(1))
  if (!all(ok))
    term_abort(label, "graph neighbour list element %d must hold whole node numbers",
               which(!ok)[1L])
  ids <- attr(graph, "region.id") %||% names(graph)
  graph <- lapply(graph, function(v) as.integer(v[v != 0]))
  from <- rep(seq_len(n), lengths(graph))
  to <- unlist(graph, use.names = FALSE)
  bad <- which(to < 1L | to > n)
  if (length(bad))
    term_abort(label, "graph neighbour list element %d refers to node %d, outside 1..%d",
               from[bad[1L]], to[bad[1L]], n)
  if (any(from == to))
    term_abort(label, "graph has a self-loop at node %d: a region is not its own neighbour",
               from[from == to][1L])
  if (anyDuplicated(cbind(from, to)))
    term_abort(label, "graph neighbour list element %d repeats a neighbour",
               from[duplicated(cbind(from, to))][1L])
  adj <- sparseMatrix(i = to, j = from, x = 1, dims = c(n, n))
  if (!isSymmetric(adj))
    term_abort(label, "graph must be symmetric: neighbourhood goes both ways")
  if (!is.null(ids)) ids <- as.character(ids)
  list(adj = plain_dgC(adj), names = node_dimnames(list(ids, NULL), "graph", label))
}

# Connected components, each as its nodes in breadth-first order (which
# keeps neighbours close for the constraint basis).
graph_components <- function(adj) {
  n <- nrow(adj)
  p <- adj@p
  rows <- adj@i + 1L
  component <- integer(n)
  components <- vector("list", n)
  k <- 0L
  for (root in seq_len(n)) {
    if (component[root]) next
    k <- k + 1L
    component[root] <- k
    frontier <- root
    members <- list()
    while (length(frontier)) {
      members[[length(members) + 1L]] <- frontier
      degree <- p[frontier + 1L] - p[frontier]
      next_node <- rows[sequence(degree, from = p[frontier] + 1L)]
      frontier <- unique(next_node[component[next_node] == 0L])
      component[frontier] <- k
    }
    components[[k]] <- unlist(members)
  }
  components[seq_len(k)]
}

# Regions without neighbours get independent effects with the same sd; every
# other component sums to zero (and with scale.model has generalised
# variance 1).
re_term_icar <- function(region, graph, scale.model = FALSE, label = NULL) {
  names <- term_names("icar", "region", substitute(region), label)
  check_flag(scale.model, sprintf("%s: scale.model", names$label), NULL)
  icar <- icar_structure(region, graph, names$label)
  Q0 <- if (scale.model) scale_components(icar$Q0, icar$components) else icar$Q0
  intrinsic_re_term(names, icar$nodes$node, icar$nodes$labels, Q0,
                    component_null_space(icar$components, nrow(Q0)),
                    function() component_haar_basis(icar$components, nrow(Q0)))
}

# The node of each observation, the structure matrix Q0 (graph Laplacian,
# 1 on the diagonal of a region without neighbours) and the connected
# components.
icar_structure <- function(region, graph, label) {
  g <- graph_adjacency(graph, label)
  n <- nrow(g$adj)
  nodes <- match_nodes(region, g$names, n, "region", "graph", label)
  degree <- Matrix::colSums(g$adj)
  Q0 <- Matrix::Diagonal(x = ifelse(degree == 0, 1, degree)) - g$adj
  list(nodes = nodes, Q0 = Q0, components = graph_components(g$adj))
}

# The basis of the effects that sum to zero within each component: one Haar
# basis per component (a region alone: its unit vector), side by side.
component_haar_basis <- function(components, n) {
  parts <- lapply(components, function(members) {
    if (length(members) == 1L) list(i = members, j = 1L, x = 1) else haar_triplets(members)
  })
  n_columns <- vapply(parts, function(h) max(h$j), integer(1))
  offset <- cumsum(c(0L, n_columns))[seq_along(parts)]
  sparseMatrix(i = unlist(lapply(parts, `[[`, "i")),
               j = unlist(Map(function(h, o) h$j + o, parts, offset)),
               x = unlist(lapply(parts, `[[`, "x")), dims = c(n, sum(n_columns)))
}
