# Attaching Hessian templates, maps, block sizes and the symbolic Cholesky
# pattern (the list hessian_map() computes) to a pack.

attach_hessian <- function(h, lst) .Call(routine("tessivorn_attach_hessian"), h, lst)

# Template whose stored entries are numbered 0.. in the given entry order.
cell_template <- function(rows, cols, n) {
  m <- Matrix::sparseMatrix(i = rows + 1L, j = cols + 1L, x = seq_along(rows), dims = c(n, n))
  m@x <- m@x - 1
  m
}
unit_pattern <- function(n) raw_dgc(seq_len(n), seq_len(n), n, n)

# The Hessian list of the one-shard random-effect pack `h` (6 parameters,
# gamma at positions 2..4): map entry k of the shard goes to cell k.
hessian_list <- function(h) {
  p <- raw_shard_pattern(h, 0)
  n_outer <- length(p$row_hess)
  n_inner <- length(p$row_hess_inner)
  list(outer = cell_template(p$row_hess, p$col_hess, 6L),
       inner = cell_template(p$row_hess_inner - 2L, p$col_hess_inner - 2L, 3L),
       map_outer = list(p = c(0L, n_outer), local = seq_len(n_outer) - 1L,
                        global = seq_len(n_outer) - 1L),
       map_inner = list(p = c(0, n_inner), local = seq_len(n_inner) - 1,
                        global = seq_len(n_inner) - 1, dims = c(3L, 3L)),
       sizes = c(beta = 2L, gamma = 3L, theta = 1L),
       chol_inner_list = list(L1 = unit_pattern(3), Linv = unit_pattern(3),
                              half_H_inv = unit_pattern(3), H_inv = unit_pattern(3),
                              perm = c(1L, 2L, 0L), perm_inv = c(2L, 0L, 1L)))
}

test_that("a complete Hessian list attaches, optional parts included", {
  expect_s3_class(routine("tessivorn_attach_hessian"), "NativeSymbolInfo")
  h <- pk_random()
  lst <- hessian_list(h)
  lst$chol_inner_list$trace_columns <- raw_dgc(1:3, c(1, 1, 1), 3, 1)
  n_inner <- length(raw_shard_pattern(h, 0)$row_hess_inner)
  lst$chol_inner_list$hinv_q_index <- list(rep_len(0:2, n_inner))
  lst$outer <- Matrix::forceSymmetric(lst$outer, uplo = "U")
  lst$outer <- as(lst$outer, "generalMatrix")
  expect_null(attach_hessian(h, lst))
  # a pattern template makes every entry cell 1
  pattern_only <- hessian_list(h)
  m <- pattern_only$inner
  pattern_only$inner <- new("ngCMatrix", i = m@i, p = m@p, Dim = m@Dim)
  expect_null(attach_hessian(pk_random(), pattern_only))
})

test_that("incomplete or malformed lists are refused with their messages", {
  expect_s3_class(routine("tessivorn_attach_hessian"), "NativeSymbolInfo")
  good <- hessian_list(pk_random())
  edit <- function(f) f(good)
  cases <- list(
    list(edit(function(l) { l$outer <- NULL; l }),
         "ad_pack list must contain 'outer' and 'inner' (from hessian_map())"),
    list(unname(good), "ad_pack list must contain 'outer' and 'inner' (from hessian_map())"),
    list(edit(function(l) { l$map_inner <- NULL; l }),
         "ad_pack list must contain 'map_outer' and 'map_inner'"),
    list(edit(function(l) { l$sizes <- NULL; l }), "ad_pack list must contain 'sizes'"),
    list(edit(function(l) { l$sizes <- c(beta = 1, gamma = 2); l }),
         "sizes must be a named vector: beta, gamma, theta"),
    list(edit(function(l) { l$sizes <- c(2, 3, 1); l }),
         "sizes must be a named vector: beta, gamma, theta"),
    list(edit(function(l) { l$sizes <- c(beta = 2, gamma = 3, theta = 2); l }),
         "sizes (beta + gamma + theta = 7) must match the parameter count of the pack (6)"),
    list(edit(function(l) { l$sizes <- c(beta = -1, gamma = 6, theta = 1); l }),
         "sizes['beta'] must be a non-negative integer"),
    list(edit(function(l) { l$outer@p <- integer(0); l }),
         "outer Hessian template missing; attach the result of hessian_map() first"),
    list(edit(function(l) { l$inner@p <- l$inner@p[-1]; l }),
         "inner Hessian template has 3 column pointers but needs nrow + 1 = 4"),
    list(edit(function(l) { l$outer@i[1] <- 9L; l }),
         "outer Hessian template: row index 9 out of range [0, 6)"),
    list(edit(function(l) { l$inner@p[2:3] <- c(2L, 1L); l }),
         "inner Hessian template: p must be non-decreasing (p[1] = 2, p[2] = 1)"),
    list(edit(function(l) { l$outer@x[2] <- NaN; l }),
         "outer Hessian template: x[1] is not an integer cell id"),
    list(edit(function(l) { l$inner <- "x"; l }), "Not an S4 object."),
    list(edit(function(l) { l$map_outer$local <- l$map_outer$local[-1]; l }),
         "map_outer: local has length 6 but global has length 7"),
    list(edit(function(l) { l$map_outer$p <- c(0L, 8L); l }),
         "map_outer: p must be non-decreasing offsets in [0, 7] (p[1] = 8)"),
    list(edit(function(l) { l$map_inner$p <- c(2, 1); l }),
         "map_inner: p must be non-decreasing offsets in [0, 3] (p[1] = 1)"),
    list(edit(function(l) { l$map_inner$local[2] <- NaN; l }),
         "map_inner: local and global must hold integer indices (entry 1)"),
    list(edit(function(l) { l$map_outer$global <- as.character(l$map_outer$global); l }),
         "map_outer: p, local and global must be integer or numeric vectors"),
    list(edit(function(l) { l$map_outer$dims <- 1L; l }),
         "hessian map dims must have 2 elements (got 1)"),
    list(edit(function(l) { l$map_outer$p <- NULL; l }), "Index out of bounds: [index='p']."),
    list(edit(function(l) { l$map_outer <- unname(l$map_outer); l }),
         "Object was created without names."),
    list(edit(function(l) { l$chol_inner_list <- NULL; l }),
         "the hessian_map() result must contain chol_inner_list"),
    list(edit(function(l) { l$chol_inner_list <- list(); l }),
         "chol_inner_list is empty but the pack has 3 random effects; make it with hessian_map()"),
    list(edit(function(l) { l$chol_inner_list$L1 <- NULL; l }),
         "chol_inner_list must contain L1, perm and perm_inv"),
    list(edit(function(l) { l$chol_inner_list$H_inv <- NULL; l }),
         "chol_inner_list must contain all of Linv, half_H_inv and H_inv, or none"),
    list(edit(function(l) { l$chol_inner_list$L1 <- unit_pattern(2); l }),
         "chol_inner_list$L1 has 2 rows but the pack has 3 random effects"),
    list(edit(function(l) { l$chol_inner_list$perm <- 0:1; l }),
         "chol_inner_list perm and perm_inv must have one entry per random effect (3)"),
    list(edit(function(l) { l$chol_inner_list$perm_inv <- c(0L, 2L, 1L); l }),
         "chol_inner_list perm and perm_inv must be inverse permutations of 0..(number of random effects - 1)"),
    list(edit(function(l) { l$chol_inner_list$Linv@i[1] <- 5L; l }),
         "chol_inner_list$Linv: row index 5 out of range [0, 3)"),
    list(edit(function(l) { l$chol_inner_list$H_inv <- raw_dgc(1:3, 1:3, 3, 4); l }),
         "chol_inner_list$H_inv must be 3 x 3 (got 3 x 4)"),
    list(edit(function(l) {
      l$chol_inner_list$trace_columns <- raw_dgc(1, 1, 3, 1)
      l$chol_inner_list$trace_columns@i <- 7L
      l
    }), "chol_inner_list$trace_columns: row index 7 out of range [0, 3)"))
  for (k in seq_along(cases))
    expect_identical(error_message(attach_hessian(pk_random(), cases[[k]][[1]])),
                     cases[[k]][[2]], info = paste("case", k))
  expect_identical(error_message(attach_hessian(1, good)),
                   "ad_pack handle must be an external pointer (class ad_pack_ptr)")
})

test_that("templates and maps are attached once; sizes are checked every time", {
  expect_s3_class(routine("tessivorn_attach_hessian"), "NativeSymbolInfo")
  h <- pk_random()
  good <- hessian_list(h)
  bad_map <- good
  bad_map$map_outer$p <- c(0L, 99L)
  bad_template <- good
  bad_template$outer@p <- integer(0)
  # a failed map read leaves the pack unattached: the templates are read again
  expect_identical(error_message(attach_hessian(h, bad_map)),
                   "map_outer: p must be non-decreasing offsets in [0, 7] (p[1] = 99)")
  expect_identical(error_message(attach_hessian(h, bad_template)),
                   "outer Hessian template missing; attach the result of hessian_map() first")
  expect_null(attach_hessian(h, good))
  # attached: neither templates nor maps are read again
  expect_null(attach_hessian(h, bad_template))
  expect_null(attach_hessian(h, bad_map))
  bad_sizes <- good
  bad_sizes$sizes <- c(beta = 1, gamma = 3, theta = 1)
  expect_identical(error_message(attach_hessian(h, bad_sizes)),
                   "sizes (beta + gamma + theta = 5) must match the parameter count of the pack (6)")
})

test_that("a model without random effects needs no Cholesky pattern", {
  expect_s3_class(routine("tessivorn_attach_hessian"), "NativeSymbolInfo")
  h <- pk_prior(n_gamma = 0)
  p <- raw_shard_pattern(h, 0)
  lst <- list(outer = cell_template(p$row_hess, p$col_hess, 3L),
              inner = new("dgCMatrix", Dim = c(0L, 0L), p = 0L),
              map_outer = list(p = c(0L, 1L), local = 0L, global = 0L),
              map_inner = list(p = c(0L, 0L), local = integer(0), global = integer(0)),
              sizes = c(beta = 2, gamma = 0, theta = 1))
  expect_null(attach_hessian(h, lst))
})

test_that("the Laplace routines resolve only attached ad_pack objects", {
  expect_s3_class(routine("fun_obj_fdfh"), "NativeSymbolInfo")
  h <- pk_random()
  obj <- methods::new("ad_pack", ptr = h, group_sparsity = list(), outer = NULL, inner = NULL,
                      map_outer = list(), map_inner = list(), sizes = c(beta = 2, gamma = 3, theta = 1),
                      chol_inner_list = list())
  fdfh <- function(o) .Call(routine("fun_obj_fdfh"), pk_x, pk_x[3:5], o, TRUE, FALSE)
  expect_identical(error_message(fdfh(unit_pattern(2))),
                   "expected an ad_pack object; call ad_pack(ad_pack_ptr) first")
  expect_identical(error_message(fdfh(obj)), "Not an S4 object.")
  invisible(raw_combine_packs(h))
  expect_identical(error_message(fdfh(obj)), "ad_pack external pointer is NULL (cleared?)")
})
