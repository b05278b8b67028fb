# Bad inputs of the structured random-effect builders: each is an error
# naming the term and the argument at fault.

test_that("bad inputs of structured terms give clear errors", {
  rw1 <- re_builder("rw1")
  rw2 <- re_builder("rw2")
  icar <- re_builder("icar")
  gmrf <- re_builder("gmrf")
  path <- adjacency(3, rbind(c(1, 2), c(2, 3)))
  named_path <- path
  dimnames(named_path) <- list(c("a", "b", "c"), c("a", "b", "c"))
  asymmetric <- replace(path, cbind(1, 2), 0)
  laplacian <- graph_laplacian(path)
  cases <- list(
    list(quote(rw1(c(1, NA, 2))), "rw1(time): time is NA at observation 2"),
    list(quote(rw1(numeric(0))), "rw1(time): time has no observations"),
    list(quote(rw1(c("a", "b"))), "rw1(time): time must be numeric positions, dates or a factor"),
    list(quote(rw1(c(TRUE, FALSE))), "rw1(time): time must be numeric positions"),
    list(quote(rw1(c(1, Inf))), "rw1(time): time must not contain infinite values"),
    list(quote(rw1(c(2, 2, 2))), "rw1(time): time needs at least 2 distinct values"),
    list(quote(rw2(c(1, 2, 1))), "rw2(time): time needs at least 3 distinct values"),
    list(quote(rw1(c(0.3, 0.1 + 0.2, 1))),
         "rw1(time): time values 0.29999999999999999 and 0.30000000000000004 are distinct but closer than 1e-10 of the range"),
    list(quote(rw2(factor(c("a", NA, "b")))), "rw2(time): time is NA at observation 2"),
    list(quote(rw1(1:3, label = 2)), "rw1(): label must be a single non-empty string"),
    list(quote(icar(c(1, NA), path)), "icar(region): region is NA at observation 2"),
    list(quote(icar(c(1, 4), path)),
         "icar(region): region = 4 at observation 2 is not a node number of graph (1..3)"),
    list(quote(icar(c(1, 1.5), path)), "icar(region): region must hold whole node numbers 1..3"),
    list(quote(icar(c("a", "b"), path)),
         "icar(region): region must be node numbers 1..3, a factor with one level per node, or node names (graph has none)"),
    list(quote(icar(factor(c("a", "b")), path)),
         "icar(region): region has 2 levels but graph has 3 nodes"),
    list(quote(icar(c("a", "x", "y"), named_path)),
         'icar(region): region has values that are not node names of graph: "x", "y" (its nodes are "a", "b", "c")'),
    list(quote(icar(1:2, "graph")),
         "icar(region): graph must be an adjacency matrix or a neighbour list, not character"),
    list(quote(icar(1:2, path[, 1:2])), "icar(region): graph must be a square adjacency matrix, not 3 x 2"),
    list(quote(icar(1:2, asymmetric)), "icar(region): graph must be symmetric"),
    list(quote(icar(1:2, path + diag(3))), "icar(region): graph has a self-loop at node 1"),
    list(quote(icar(1:2, 2 * path)), "icar(region): graph must hold only 0 and 1 (neighbours); found 2"),
    list(quote(icar(1:2, replace(path, 1, NA))), "icar(region): graph must not contain NA"),
    list(quote(icar(1:2, list(2L, c(1L, 9L), 2L))),
         "icar(region): graph neighbour list element 2 refers to node 9, outside 1..3"),
    list(quote(icar(1:2, list(2L, 1L, 3L))), "icar(region): graph has a self-loop at node 3"),
    list(quote(icar(1:2, list(2L, c(1L, 3L), integer(0)))), "icar(region): graph must be symmetric"),
    list(quote(icar(1:2, list(c(2L, 2L), c(1L, 1L)))),
         "icar(region): graph neighbour list element 1 repeats a neighbour"),
    list(quote(icar(1:2, list(2L, "1"))),
         "icar(region): graph neighbour list element 2 must hold whole node numbers"),
    list(quote(icar(1:2, list())), "icar(region): graph has no nodes"),
    list(quote(gmrf(1:3, laplacian)),
         "gmrf(index): Q is not positive definite; for an intrinsic (singular) Q give its rank"),
    list(quote(gmrf(1:3, laplacian, rank = 3)),
         "gmrf(index): rank = 3 (full rank) was given but Q is not positive definite"),
    list(quote(gmrf(1:3, laplacian, rank = 1)), "gmrf(index): rank = 1 was given but Q has numerical rank 2"),
    list(quote(gmrf(1:3, laplacian + diag(3), rank = 2)), "gmrf(index): rank = 2 was given but Q has numerical rank 3"),
    list(quote(gmrf(1:3, diag(c(1, 1e-12, 5e-14)), rank = 2)),
         "gmrf(index): rank = 2 was given but eigenvalue 2 of Q (1e-12) is not clearly apart from the smaller ones (5e-14)"),
    list(quote(gmrf(1:3, laplacian - diag(0.5, 3), rank = 2)), "gmrf(index): Q is not positive semi-definite"),
    list(quote(gmrf(1:3, laplacian, rank = 4)), "gmrf(index): rank (4) must not exceed ncol(Q) (3)"),
    list(quote(gmrf(1:3, laplacian, rank = 1.5)), "gmrf(index): rank must be a single whole number"),
    list(quote(gmrf(1:3, asymmetric)), "gmrf(index): Q must be symmetric"),
    list(quote(gmrf(1:3, "Q")), "gmrf(index): Q must be a matrix or a Matrix object"),
    list(quote(gmrf(c(1, 5), diag(3))), "gmrf(index): index = 5 at observation 2 is not a node number of Q (1..3)"),
    list(quote(gmrf(c("a", "d"), named_path + diag(3))),
         'gmrf(index): index has values that are not node names of Q: "d"'),
    list(quote(gmrf(1:2, Matrix::bandSparse(2001, k = 0:1, diagonals = list(c(1, rep(2, 1999), 1), rep(-1, 2000)), symmetric = TRUE), rank = 2000)),
         "gmrf(index): the null space of a singular Q is found densely, for at most 2000 nodes (Q has 2001)"),
    list(quote(rw1(1:3, scale.model = NA)), "rw1(time): scale.model must be TRUE or FALSE"),
    list(quote(icar(1:2, path, scale.model = "yes")), "icar(region): scale.model must be TRUE or FALSE"),
    list(quote(rw1(factor(1:3), values = 4)),
         "rw1(time): values cannot be given for a factor: its levels (used or not) are the nodes"),
    list(quote(rw2(1:3, values = c(4, NA))), "rw2(time): values must be times without NA"),
    list(quote(rw1(1:3, values = "4")), "rw1(time): values must be numeric positions"),
    list(quote(rw1(1:3, values = Inf)), "rw1(time): values must not contain infinite values"),
    list(quote(rw1(as.Date("2020-01-01") + 0:2, values = 4)),
         "rw1(time): values must be of the same kind as time"),
    list(quote(gmrf(1:3, diag(3), constr = diag(3)[1, ])),
         "gmrf(index): constr must be list(A = , e = ) with A a matrix of constraint rows"),
    list(quote(gmrf(1:3, diag(3), constr = list(A = c(1, 1)))),
         "gmrf(index): constr$A has 2 columns but Q has 3 nodes"),
    list(quote(gmrf(1:3, diag(3), constr = list(A = "a"))), "gmrf(index): constr$A must be a numeric matrix"),
    list(quote(gmrf(1:3, diag(3), constr = list(A = c(1, NA, 1)))), "gmrf(index): constr$A must have finite rows"),
    list(quote(gmrf(1:3, diag(3), constr = list(A = rbind(1:3, 2:4, 0:2)))),
         "gmrf(index): constr$A has 3 rows: at most 2 constraints for 3 effects"),
    list(quote(gmrf(1:3, diag(3), constr = list(A = rbind(1:3, 2 * (1:3))))),
         "gmrf(index): the rows of constr$A must be linearly independent"),
    list(quote(gmrf(1:3, diag(3), constr = list(A = c(1, 1, 1), e = 1:2))),
         "gmrf(index): constr$e must hold one finite number per row of constr$A (1)"),
    list(quote(gmrf(1:3, diag(3), constr = list(A = c(1, 1, 1), e = 2))),
         "gmrf(index): constr$e must be 0: constraints with a nonzero right-hand side are not supported"),
    list(quote(gmrf(1:3, laplacian, rank = 2, constr = list(A = rbind(c(1, 0, -1), c(1, -2, 1))))),
         "gmrf(index): the constraints and the null space of Q leave no effect free")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse1(case[[1]]))
})
