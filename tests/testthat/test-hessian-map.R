# Hessian templates and maps computed from the shards' patterns, the symbolic
# factor of the inner Hessian, and the "ad_pack" object built from them.

# Packs are built with the package's own functions (test helpers define
# functions of the same names).
term_pack <- function(term) {
  if (!length(term@density)) tessivorn::random_pack(term)
  else if (term@density %in% c("gaussian_extra", "exp_prior")) tessivorn::parameter_pack(term)
  else tessivorn::obs_pack(term)
}

gaussian_pack <- function(model = small_gaussian_model()) {
  tessivorn::combine_packs(lapply(model$terms, term_pack))
}

# Poisson random walk model with observation groups that share random effects.
grouped_poisson_pack <- function(model = small_poisson_model()) {
  tessivorn::combine_packs(
    tessivorn::obs_pack(model$terms$obs, groups = c(1, 2, 1, 3, 2, 3, 1, 2)),
    tessivorn::random_pack(model$terms$re))
}

# The Hessian as the optimiser objective assembles it: every shard's pattern
# entries added into their template cells, the template mirrored.
assemble_hessian <- function(pk, hm, x, inner) {
  map <- if (inner) hm$map_inner else hm$map_outer
  template <- if (inner) hm$inner else hm$outer
  cells <- numeric(length(template@x))
  for (s in seq_along(hm$group_sparsity)) {
    pat <- hm$group_sparsity[[s]]
    rows <- if (inner) pat$row_hess_inner else pat$row_hess
    cols <- if (inner) pat$col_hess_inner else pat$col_hess
    k <- seq.int(map$p[s] + 1L, length.out = map$p[s + 1L] - map$p[s])
    # every entry of the shard's pattern is mapped exactly once
    expect_setequal(map$local[k], seq_along(rows) - 1L)
    expect_equal(length(k), length(rows))
    if (!length(k)) next
    Hs <- as.matrix(joint_log_dens_hessian(pk, x, shards = s, inner = inner))
    vals <- Hs[cbind(rows[map$local[k] + 1L] + 1L, cols[map$local[k] + 1L] + 1L)]
    for (e in seq_along(k)) cells[map$global[k[e]] + 1L] <- cells[map$global[k[e]] + 1L] + vals[e]
  }
  template@x <- cells[template@x + 1L]
  as.matrix(Matrix::forceSymmetric(template, "U"))
}

expect_cell_template <- function(template, n) {
  expect_s4_class(template, "dgCMatrix")
  expect_equal(dim(template), c(n, n))
  e <- Matrix::summary(template)
  expect_true(all(e$i <= e$j))
  expect_equal(template@x, seq_along(template@x) - 1)
  expect_true(all(seq_len(n) %in% e$i[e$i == e$j]))
}

# The patterns of chol_inner_list contain the numeric ones of a positive
# definite H with the inner template's pattern, and S S' = solve(H).
expect_factor_patterns <- function(cp, H) {
  n <- nrow(H)
  pattern_of <- function(m) abs(as.matrix(m)) > 1e-12
  covers <- function(numeric, pattern) all(!pattern_of(numeric) | as.matrix(pattern))
  perm <- cp$perm
  expect_equal(sort(perm), seq_len(n) - 1L)
  expect_identical(perm[cp$perm_inv + 1L], seq_len(n) - 1L)
  A <- as.matrix(H)[perm + 1L, perm + 1L]
  R <- chol(A)
  D <- diag(R)^2
  L <- t(R / diag(R))
  expect_true(covers(L, cp$L1))
  expect_true(all(Matrix::diag(as.matrix(cp$L1))))
  expect_true(all(!as.matrix(cp$L1)[upper.tri(A)]))
  M <- solve(L)
  expect_true(covers(M, cp$Linv))
  S <- t(M)[cp$perm_inv + 1L, , drop = FALSE] %*% diag(1 / sqrt(D), n)
  expect_equal(S %*% t(S), solve(as.matrix(H)), tolerance = 1e-10, ignore_attr = TRUE)
  expect_true(covers(S, cp$half_H_inv))
  H_inv <- solve(as.matrix(H))
  H_inv[lower.tri(H_inv)] <- 0
  expect_true(covers(H_inv, cp$H_inv))
  expect_true(all(!as.matrix(cp$H_inv)[lower.tri(H_inv)]))
}

test_that("summing shard Hessians through the maps gives the model's Hessian", {
  cases <- list(gaussian = list(model = small_gaussian_model(), pack = gaussian_pack),
                poisson = list(model = small_poisson_model(), pack = grouped_poisson_pack))
  for (nm in names(cases)) {
    model <- cases[[nm]]$model
    pk <- cases[[nm]]$pack(model)
    hm <- hessian_map(pk)
    n <- length(model$x)
    gamma <- model$n_beta + seq_len(model$n_gamma)
    expect_identical(hm$sizes, c(beta = model$n_beta, gamma = model$n_gamma,
                                 theta = model$n_theta), info = nm)
    expect_cell_template(hm$outer, n)
    expect_cell_template(hm$inner, model$n_gamma)
    expect_length(hm$map_outer$p, n_shards(pk) + 1L)
    expect_equal(assemble_hessian(pk, hm, model$x, inner = FALSE),
                 as.matrix(joint_log_dens_hessian(pk, model$x)),
                 ignore_attr = TRUE, info = nm)
    expect_equal(assemble_hessian(pk, hm, model$x, inner = TRUE),
                 as.matrix(joint_log_dens_hessian(pk, model$x, inner = TRUE))[gamma, gamma],
                 ignore_attr = TRUE, info = nm)
  }
})

test_that("the symbolic factor covers the factor and inverses of the inner Hessian", {
  model <- small_poisson_model()
  pk <- grouped_poisson_pack(model)
  hm <- hessian_map(pk, wide_patterns = TRUE)
  gamma <- model$n_beta + seq_len(model$n_gamma)
  H <- -as.matrix(joint_log_dens_hessian(pk, model$x, inner = TRUE))[gamma, gamma]
  expect_factor_patterns(hm$chol_inner_list, H)
  # Without wide patterns only the factor and the H^-1 positions are built.
  expect_named(hessian_map(pk)$chol_inner_list, c("L1", "perm", "perm_inv", "hinv_q_index"))

  # a larger random pattern, whose fill-reducing ordering is not the identity
  set.seed(7)
  n <- 25
  B <- Matrix::rsparsematrix(n, n, 0.08)
  P <- as(abs(B) + t(abs(B)) + Matrix::Diagonal(n), "CsparseMatrix")
  upper <- as(as(Matrix::triu(P), "generalMatrix"), "dMatrix")
  holds <- list(0:4, c(7L, 19L), integer(0), 0:(n - 1L))
  e <- tessivorn:::stored_entries(upper)
  cp <- tessivorn:::cholesky_pattern(upper, list(list(row = e$i, col = e$j)))
  cp <- c(cp, tessivorn:::wide_inverse_patterns(cp, holds))
  expect_false(identical(cp$perm, seq_len(n) - 1L))
  vals <- upper
  vals@x <- runif(length(vals@x), -1, 1)
  H <- as.matrix(Matrix::forceSymmetric(vals, "U")) + diag(n + 5, n)
  expect_factor_patterns(cp, H)

  # trace_columns: the columns of S with a row among the shard's random effects
  S <- as.matrix(cp$half_H_inv)
  expected <- sapply(holds, function(g) apply(S[g + 1L, , drop = FALSE], 2, any))
  expect_equal(as.matrix(cp$trace_columns), expected, ignore_attr = TRUE)
  expect_equal(dim(cp$trace_columns), c(n, length(holds)))
})

test_that("trace_columns of a pack follow the random effects each shard uses", {
  model <- small_poisson_model()
  pk <- grouped_poisson_pack(model)
  hm <- hessian_map(pk, wide_patterns = TRUE)
  S <- as.matrix(hm$chol_inner_list$half_H_inv)
  tc <- as.matrix(hm$chol_inner_list$trace_columns)
  expect_equal(dim(tc), c(model$n_gamma, n_shards(pk)))
  for (s in seq_len(n_shards(pk))) {
    g <- hm$group_sparsity[[s]]$grad_inner - model$n_beta
    expect_identical(tc[, s], apply(S[g + 1L, , drop = FALSE], 2, any), info = s)
  }
})

test_that("ad_pack attaches the maps and assigns owner threads", {
  model <- small_poisson_model()
  pk <- grouped_poisson_pack(model)
  obj <- ad_pack(pk, num_threads = 2)
  expect_s4_class(obj, "ad_pack")
  expect_identical(obj@ptr, pk)
  hm <- hessian_map(pk)
  for (slot in c("outer", "inner", "map_outer", "map_inner", "sizes", "chol_inner_list",
                 "group_sparsity"))
    expect_identical(methods::slot(obj, slot), hm[[slot]], info = slot)
  expect_true(all(owner_assigned(pk)))
  expect_identical(configured_threads(pk), 2L)
  expect_identical(thread_owner(pk), rep_len(1:2, n_shards(pk)))
  # a second call attaches again without complaint and re-assigns threads
  expect_s4_class(ad_pack(obj, num_threads = 1), "ad_pack")
  expect_identical(configured_threads(pk), 1L)

  expect_error(ad_pack(pk, num_threads = 0), "num_threads must be a single whole number >= 1")
  cleared <- grouped_poisson_pack(model)
  invisible(tessivorn::combine_packs(cleared))
  expect_error(hessian_map(cleared), "ad_pack external pointer is NULL (cleared?)",
               fixed = TRUE)
  expect_error(ad_pack(list()), "must be a pack handle")
})

test_that("a pack without random effects gets empty inner maps", {
  prior <- density_data(y = 2, n_beta = 1, n_gamma = 0, n_theta = 1, theta_map = 1,
                        density = "exp_prior")
  pk <- tessivorn::parameter_pack(prior, pack_config(beta = 0, theta = 1))
  hm <- hessian_map(pk)
  expect_identical(hm$sizes, c(beta = 1L, gamma = 0L, theta = 1L))
  expect_equal(dim(hm$inner), c(0L, 0L))
  expect_identical(hm$chol_inner_list, list())
  expect_identical(hm$map_inner$global, integer(0))
  obj <- ad_pack(pk)
  expect_s4_class(obj, "ad_pack")
  expect_cell_template(hm$outer, 2L)
})

test_that("a Cholesky pattern that is not a symbolic factor is refused when attached", {
  model <- small_poisson_model()
  hm <- hessian_map(grouped_poisson_pack(model))
  n <- as.integer(hm$sizes[["gamma"]])
  bad <- list(
    "chol_inner_list$L1: column 0 has no diagonal entry" =
      Matrix::sparseMatrix(i = 2:n, j = 2:n, dims = c(n, n)),
    "chol_inner_list$L1: entry (0, 1) lies above the diagonal" =
      Matrix::sparseMatrix(i = c(seq_len(n), 1), j = c(seq_len(n), 2), dims = c(n, n)))
  for (msg in names(bad)) {
    broken <- hm
    broken$chol_inner_list$L1 <- methods::as(bad[[msg]], "generalMatrix")
    fresh <- grouped_poisson_pack(model)
    expect_error(.Call(routine("tessivorn_attach_hessian"), fresh, broken),
                 msg, fixed = TRUE)
  }
})

test_that("hinv_q_index points every inner Hessian entry at its place in the factor", {
  model <- small_poisson_model()
  pk <- grouped_poisson_pack(model)
  hm <- hessian_map(pk)
  cl <- hm$chol_inner_list
  n <- model$n_gamma
  L <- tessivorn:::stored_entries(cl$L1)
  for (s in seq_len(n_shards(pk))) {
    p <- hm$group_sparsity[[s]]
    r <- cl$perm_inv[p$row_hess_inner - model$n_beta + 1L]
    c <- cl$perm_inv[p$col_hess_inner - model$n_beta + 1L]
    at <- cl$hinv_q_index[[s]] + 1L
    expect_identical(L$i[at], pmax(r, c), info = s)
    expect_identical(L$j[at], pmin(r, c), info = s)
  }
  # Indices from R are checked against the shards and the factor before use.
  n_entries <- length(cl$L1@i)
  first <- cl$hinv_q_index[[1]]
  bad <- list(
    list(value = cl$hinv_q_index[-1],
         msg = sprintf("chol_inner_list$hinv_q_index has %d elements but the pack has %d shards",
                       n_shards(pk) - 1L, n_shards(pk))),
    list(value = replace(cl$hinv_q_index, 1, list(first[-1])),
         msg = sprintf("chol_inner_list$hinv_q_index[[1]] has %d entries but shard 1 has %d",
                       length(first) - 1L, length(first))),
    list(value = replace(cl$hinv_q_index, 1, list(replace(first, 1, n_entries))),
         msg = sprintf("chol_inner_list$hinv_q_index[[1]][1] = %d is outside the %d entries of L1",
                       n_entries, n_entries)),
    list(value = replace(cl$hinv_q_index, 1, list(replace(first, 1, -1L))),
         msg = "chol_inner_list$hinv_q_index[[1]][1] = -1 is outside"))
  for (b in bad) {
    broken <- hm
    broken$chol_inner_list$hinv_q_index <- b$value
    expect_error(.Call(routine("tessivorn_attach_hessian"),
                       grouped_poisson_pack(model), broken), b$msg, fixed = TRUE)
  }
})

test_that("slots edited after ad_pack() are refused instead of silently ignored", {
  model <- small_poisson_model()
  obj <- ad_pack(grouped_poisson_pack(model))
  phi <- model$x[c(1, 2, 7)]
  gamma <- rep(0, model$n_gamma)
  expect_s4_class(fun_obj_fdfh(obj, phi, gamma)$hessian, "dgCMatrix")
  edits <- list(
    outer = function(o) { o@outer@x <- rev(o@outer@x); o },
    map_inner = function(o) { o@map_inner$global <- rev(o@map_inner$global); o },
    sizes = function(o) { o@sizes[] <- rev(o@sizes); o },
    chol_inner_list = function(o) { o@chol_inner_list$perm <- rev(o@chol_inner_list$perm); o })
  for (name in names(edits)) {
    edited <- edits[[name]](obj)
    expect_error(inner_opt(edited, phi, gamma),
                 sprintf("slot '%s' of the ad_pack object was changed after ad_pack()", name),
                 fixed = TRUE, info = name)
    expect_error(fun_obj_fdfh(edited, phi, gamma), name, fixed = TRUE, info = name)
  }
  # The unedited object, and copies of it, keep working.
  copy <- obj
  expect_equal(inner_opt(copy, phi, gamma)$log_lik, inner_opt(obj, phi, gamma)$log_lik)
})
