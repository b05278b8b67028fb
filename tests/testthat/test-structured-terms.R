# Term objects of the structured random-effect builders: the fields the
# formula front end reads, names and node labels, and the exact constraints.

island_graph <- function() {
  adj <- adjacency(7, rbind(c(1, 2), c(2, 3), c(1, 3), c(4, 5), c(5, 6)))
  dimnames(adj) <- list(LETTERS[1:7], LETTERS[1:7])
  adj
}

test_that("term objects carry the fields of the front-end contract", {
  rank_deficient <- graph_laplacian(adjacency(4, rbind(c(1, 2), c(3, 4))))
  cases <- list(
    rw1 = list(term = function() re_builder("rw1")(c(2, 1, 3, 3, 7)), node = c(2, 1, 3, 3, 4),
               n = 4, r = 1),
    rw2 = list(term = function() re_builder("rw2")(factor(c("b", "a", "d"), levels = c("a", "b", "c", "d"))),
               node = c(2, 1, 4), n = 4, r = 2),
    icar = list(term = function() re_builder("icar")(c("A", "G", "E", "E"), island_graph()),
                node = c(1, 7, 5, 5), n = 7, r = 2),
    gmrf = list(term = function() re_builder("gmrf")(c(4, 1, 2), rank_deficient, rank = 2),
                node = c(4, 1, 2), n = 4, r = 2),
    gmrf_full = list(term = function() re_builder("gmrf")(1:3, diag(3)), node = 1:3, n = 3, r = 0))
  for (method in c("factor", "basis")) for (name in names(cases)) {
    term <- built_with(method, cases[[name]]$term)
    r <- cases[[name]]$r
    # on the factor the coefficients are the effects, with r constraint rows
    n_coef <- as.integer(cases[[name]]$n - if (method == "basis") r else 0L)
    info <- paste(method, name)
    expect_s3_class(term, "re_term")
    expect_named(term, c("label", "grpvar", "Z", "precision", "sd_names", "sd_index",
                         "expand", "effects", "structure", "constraints"))
    expect_null(term$structure)
    expect_s4_class(term$Z, "dgCMatrix")
    expect_s4_class(term$expand, "dgCMatrix")
    expect_s4_class(term$precision$Q, "dsCMatrix")
    expect_named(term$precision, c("Q", "log_det", "rank"))
    expect_identical(term$precision$rank, as.integer(cases[[name]]$n - r), info = info)
    expect_identical(NROW(term$constraints$A), if (method == "basis") 0L else as.integer(r),
                     info = info)
    expect_identical(dim(term$expand), c(as.integer(cases[[name]]$n), n_coef))
    expect_identical(dim(term$precision$Q), c(n_coef, n_coef))
    expect_equal(as.matrix(term$Z),
                 incidence(cases[[name]]$node, cases[[name]]$n) %*% as.matrix(term$expand),
                 ignore_attr = TRUE, info = name)
    expect_identical(term$sd_names, term$label)
    expect_identical(term$sd_index, rep(1L, n_coef))
    expect_identical(names(term$effects), c("grpvar", "term", "grp"))
    expect_identical(nrow(term$effects), as.integer(cases[[name]]$n))
    expect_true(all(term$effects$term == term$label) && all(term$effects$grpvar == term$grpvar))
  }
})

test_that("labels and grouping variables come from the caller or the argument", {
  year <- c(2001, 2003, 2002)
  district <- c(1, 2, 2)
  site <- 1:2
  rw1 <- re_builder("rw1")
  expect_identical(rw1(year)[c("label", "grpvar")], list(label = "rw1(year)", grpvar = "year"))
  expect_identical(rw1(year, label = "rw1(as.numeric(yr))")[c("label", "grpvar")],
                   list(label = "rw1(as.numeric(yr))", grpvar = "as.numeric(yr)"))
  expect_identical(do.call(rw1, list(year))$label, "rw1(time)")
  expect_identical(re_builder("rw2")(year)$grpvar, "year")
  expect_identical(re_builder("icar")(district, adjacency(2, cbind(1, 2)))$label, "icar(district)")
  expect_identical(re_builder("gmrf")(site, diag(2))$label, "gmrf(site)")
})

test_that("reported effects are labelled by node", {
  expect_identical(re_builder("rw1")(c(2.5, 1, 10, 1))$effects$grp, c("1", "2.5", "10"))
  dates <- as.Date(c("2020-01-04", "2020-01-01", "2020-01-02"))
  by_date <- re_builder("rw1")(dates)
  expect_identical(by_date$effects$grp, c("2020-01-01", "2020-01-02", "2020-01-04"))
  # dates are positions in days
  expect_equal(by_date$precision, re_builder("rw1")(c(3, 0, 1))$precision)
  expect_identical(re_builder("rw2")(factor(c("x", "z"), levels = c("z", "y", "x")))$effects$grp,
                   c("z", "y", "x"))
  expect_identical(re_builder("icar")(c("B", "A"), island_graph())$effects$grp, LETTERS[1:7])
  unnamed <- unname(island_graph())
  expect_identical(re_builder("icar")(c(2, 7), unnamed)$effects$grp, as.character(1:7))
  expect_identical(re_builder("icar")(factor(letters[1:7])[c(2, 7)], unnamed)$effects$grp,
                   letters[1:7])
})

test_that("adjacency matrices and neighbour lists give the same icar term", {
  region <- c(3, 1, 7, 5)
  nb <- list(c(2L, 3L), c(1L, 3L), c(1L, 2L), 5L, c(4L, 6L), 5L, 0L)
  from_list <- re_builder("icar")(region, nb)
  for (graph in list(unname(island_graph()), Matrix::Matrix(unname(island_graph()), sparse = TRUE),
                     unname(island_graph()) > 0))
    expect_equal(re_builder("icar")(region, graph)[c("Z", "precision", "expand")],
                 from_list[c("Z", "precision", "expand")])
})

test_that("reported effects satisfy the constraints exactly", {
  tessivorn:::with_term_constraints("basis", {
  set.seed(3)
  effects <- function(term) drop(as.matrix(term$expand) %*% rnorm(ncol(term$expand)))
  t <- c(0, 0.4, 1.5, 1.7, 3, 4.2)
  u <- effects(re_builder("rw1")(t))
  expect_equal(sum(u), 0, tolerance = 1e-12)
  u <- effects(re_builder("rw2")(t))
  expect_equal(c(sum(u), sum(u * t)), c(0, 0), tolerance = 1e-12)
  u <- effects(re_builder("icar")(LETTERS[1:7], island_graph()))
  expect_equal(c(sum(u[1:3]), sum(u[4:6])), c(0, 0), tolerance = 1e-12)
  expect_gt(abs(u[7]), 0)   # the region without neighbours is unconstrained
  # regions that all lack neighbours are independent effects
  alone <- re_builder("icar")(c(2, 4), Matrix::Matrix(0, 4, 4, sparse = TRUE))
  expect_equal(as.matrix(alone$expand), diag(4), ignore_attr = TRUE)
  expect_equal(as.matrix(alone$precision$Q), diag(4), ignore_attr = TRUE)
  Q <- graph_laplacian(adjacency(5, rbind(c(1, 2), c(2, 3), c(4, 5))))
  u <- effects(re_builder("gmrf")(1:5, Q, rank = 3))
  expect_equal(c(sum(u[1:3]), sum(u[4:5])), c(0, 0), tolerance = 1e-12)
  # constraints of gmrf() hold together with those of the null space
  A <- rbind(c(1, 2, 0, 0, -1), c(0, 0, 1, 0, 1))
  u <- effects(re_builder("gmrf")(1:5, Q, rank = 3, constr = list(A = A)))
  expect_equal(c(drop(A %*% u), sum(u[1:3]), sum(u[4:5])), numeric(4), tolerance = 1e-12)
  # nodes without data are constrained with the others
  u <- effects(re_builder("rw1")(t, values = c(5, 9)))
  expect_length(u, 8L)
  expect_equal(sum(u), 0, tolerance = 1e-12)
  # a tiny eigenvalue well apart from the zero ones counts towards the rank
  expect_identical(ncol(re_builder("gmrf")(1:3, diag(c(1, 1e-11, 0)), rank = 2)$expand), 2L)
  })
})

test_that("constraints on the factor span the null space and the user's rows", {
  # rows of A and B span the same space
  expect_same_rows <- function(A, B, info) {
    A <- as.matrix(A)
    expect_identical(c(nrow(A), qr(rbind(A, B))$rank), rep(nrow(B), 2L), info = info)
  }
  constraint_rows <- function(build) built_with("factor", build)$constraints$A
  t <- c(0, 0.4, 1.5, 1.7, 3, 4.2)
  Q <- graph_laplacian(adjacency(5, rbind(c(1, 2), c(2, 3), c(4, 5))))
  A_user <- rbind(c(1, 2, 0, 0, -1), c(0, 0, 1, 0, 1))
  cases <- list(
    rw1 = list(function() re_builder("rw1")(t), rbind(rep(1, 6))),
    rw2 = list(function() re_builder("rw2")(t), rbind(1, t)),
    "rw1 with nodes without data" = list(function() re_builder("rw1")(t, values = c(5, 9)),
                                         rbind(rep(1, 8))),
    # the region without neighbours is unconstrained
    icar = list(function() re_builder("icar")(LETTERS[1:7], island_graph()),
                rbind(rep(1:0, c(3, 4)), rep(c(0, 1, 0), c(3, 3, 1)))),
    gmrf = list(function() re_builder("gmrf")(1:5, Q, rank = 3), rbind(rep(1:0, c(3, 2)), rep(0:1, c(3, 2)))),
    "gmrf with constr" = list(function() re_builder("gmrf")(1:5, Q, rank = 3, constr = list(A = A_user)),
                              rbind(rep(1:0, c(3, 2)), rep(0:1, c(3, 2)), A_user)),
    "gmrf, tiny eigenvalue" = list(function() re_builder("gmrf")(1:3, diag(c(1, 1e-11, 0)), rank = 2),
                                   rbind(c(0, 0, 1))))
  for (name in names(cases)) expect_same_rows(constraint_rows(cases[[name]][[1]]), cases[[name]][[2]], name)
  alone <- built_with("factor", function() re_builder("icar")(c(2, 4), Matrix::Matrix(0, 4, 4, sparse = TRUE)))
  expect_null(alone$constraints)
  expect_equal(as.matrix(alone$precision$Q), diag(4), ignore_attr = TRUE)
})

test_that("the formula terms only exist inside tessivorn() formulas", {
  expect_error(rw1(1:3), "rw1() is a term for tessivorn() formulas", fixed = TRUE)
  expect_error(rw2(1:3), "rw2() is a term for tessivorn() formulas", fixed = TRUE)
  expect_error(icar(1:3, diag(3)), "icar() is a term for tessivorn() formulas", fixed = TRUE)
  expect_error(gmrf(1:3, diag(3)), "gmrf() is a term for tessivorn() formulas", fixed = TRUE)
})
