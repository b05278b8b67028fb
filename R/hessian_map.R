# Hessian templates and maps of a pack, and the symbolic Cholesky pattern of
# its random-effect Hessian, computed from the shards' sparsity patterns.
#
# A template is the upper triangle of the global Hessian, stored as a
# "dgCMatrix" whose values are cell ids 0, 1, ... in storage order; the
# library mirrors it, so both copies of an off-diagonal entry share a cell.
# A map sends entry k of a shard's Hessian pattern to the cell it adds into.

#' Hessian maps and the symbolic factor of a pack
#'
#' \code{hessian_map()} computes, from the sparsity patterns of a pack's
#' shards, what the Laplace approximation needs besides the shards: the
#' templates of the Hessian over all parameters (\code{outer}) and over the
#' random effects (\code{inner}), the maps from each shard's Hessian entries
#' to template cells, the block sizes and the symbolic \eqn{LDL'}
#' factorisation of the inner Hessian under a fill-reducing ordering.
#' \code{ad_pack()} assigns owner threads to the shards, attaches these
#' results to the pack and returns the object that \code{\link{inner_opt}()}
#' and \code{\link{fun_obj_fdfh}()} take.
#'
#' The factor pattern \code{chol_inner_list} holds \code{L1}, the unit
#' lower factor pattern (diagonal included, an \code{"ngCMatrix"}) of the
#' inner Hessian permuted by \code{perm}
#' (\code{H[perm + 1, perm + 1]} equals \eqn{L D L^T}); the 0-based
#' orderings \code{perm} and \code{perm_inv}
#' (\code{perm[perm_inv + 1] = 0:(n - 1)}); and \code{hinv_q_index}, one
#' integer vector per shard giving, for each of the shard's inner Hessian
#' entries, the 0-based position among the stored entries of \code{L1} where
#' the matching entry of \eqn{H^{-1}} lies. The derivatives of the Laplace
#' approximation only need \eqn{H^{-1}} on the pattern of \code{L1} (the
#' selected inverse), so their cost follows the factor, not the inverse.
#'
#' With \code{wide_patterns = TRUE} the list also holds the patterns that
#' \code{\link{trace_hinv_t}()} takes: \code{Linv}, the inverse of the
#' factor; \code{half_H_inv}, a square root \eqn{S} of \eqn{H^{-1} = S S'}
#' with rows in the original order; \code{H_inv}, the upper triangle of
#' \eqn{H^{-1}} on its structural pattern; and \code{trace_columns}, one
#' column per shard listing the columns of \eqn{S} that touch a random effect
#' the shard depends on. When the random effects are coupled (random walks,
#' spatial effects) these are dense: memory and time grow with the square of
#' the number of random effects.
#'
#' @param pack a pack handle (or an \code{"ad_pack"} object).
#' @param num_threads number of threads; the shards are given owners
#'   cyclically (see \code{\link{assign_threads}()}).
#' @param wide_patterns also compute the inverse-factor, square-root and
#'   \eqn{H^{-1}} patterns (see Details); \code{\link{inner_opt}()} then also
#'   returns those matrices in its full output.
#' @return \code{hessian_map()}: a list with \code{outer}, \code{inner}
#'   (templates), \code{map_outer}, \code{map_inner} (lists \code{p},
#'   \code{local}, \code{global}: the entries of shard \code{s} are positions
#'   \code{p[s + 1] + 1} to \code{p[s + 2]} of \code{local}, the 0-based
#'   entry of the shard's Hessian pattern, and \code{global}, its cell),
#'   \code{sizes} (\code{c(beta =, gamma =, theta =)}),
#'   \code{chol_inner_list} (empty without random effects) and
#'   \code{group_sparsity} (the patterns of the shards, 0-based).
#'
#'   \code{ad_pack()}: an object of class \code{"ad_pack"}. Its slots
#'   mirror what is attached to the library's pack; they are read-only in
#'   effect: an object whose slots were edited is refused by
#'   \code{\link{inner_opt}()}, \code{\link{fun_obj_fdfh}()} and
#'   \code{\link{laplace_fit}()} (build a new one with \code{ad_pack()}).
#' @examples
#' re <- density_data(n_gamma = 3, n_theta = 1, precision = rep(1, 3))
#' pk <- random_pack(re, pack_config(theta = 1))
#' hm <- hessian_map(pk)
#' hm$sizes
#' obj <- ad_pack(pk)
#' obj@chol_inner_list$perm
#' @export
hessian_map <- function(pack, wide_patterns = FALSE) {
  call <- sys.call()
  wide_patterns <- check_flag(wide_patterns, "wide_patterns", call)
  ptr <- pack_handle(pack, call)
  n_shards <- pack_n_shards(ptr)
  if (n_shards < 1L) abort(call, "ad_pack has no AD shards")
  shard_sizes <- lapply(seq_len(n_shards) - 1L, function(s)
    .Call(`_tessivorn_get_sizes`, ptr, s))
  n_params <- shard_sizes[[1L]]$n_outer
  n_beta <- shard_sizes[[1L]]$n_beta
  n_theta <- shard_sizes[[1L]]$n_theta
  n_gamma <- n_params - n_beta - n_theta
  if (n_gamma < 0L)
    abort(call, "the shards report n_beta (%d) + n_theta (%d) > n_params (%d)",
          n_beta, n_theta, n_params)
  for (s in seq_len(n_shards)) {
    if (shard_sizes[[s]]$n_outer != n_params)
      abort(call, "shard %d has %d parameters but shard 1 has %d", s,
            shard_sizes[[s]]$n_outer, n_params)
  }
  patterns <- lapply(seq_len(n_shards) - 1L, function(s)
    .Call(`_tessivorn_get_sparse_pattern`, ptr, s))

  outer_entries <- lapply(seq_len(n_shards), function(s)
    shard_entries(patterns[[s]]$row_hess, patterns[[s]]$col_hess, 0L, n_params,
                  s, "Hessian", call))
  inner_entries <- lapply(seq_len(n_shards), function(s)
    shard_entries(patterns[[s]]$row_hess_inner, patterns[[s]]$col_hess_inner,
                  n_beta, n_gamma, s, "inner Hessian", call))
  outer <- hessian_template(outer_entries, n_params)
  inner <- hessian_template(inner_entries, n_gamma)

  chol_inner_list <- list()
  if (n_gamma > 0L) {
    chol_inner_list <- cholesky_pattern(inner$matrix, inner_entries)
    if (wide_patterns) {
      holds <- lapply(seq_len(n_shards), function(s)
        shard_gammas(patterns[[s]]$grad_inner, n_beta, n_gamma, s, call))
      chol_inner_list <- c(chol_inner_list,
                           wide_inverse_patterns(chol_inner_list, holds))
    }
  }
  list(outer = outer$matrix, inner = inner$matrix,
       map_outer = hessian_cell_map(outer$keys, outer_entries, n_params),
       map_inner = hessian_cell_map(inner$keys, inner_entries, n_gamma),
       sizes = c(beta = n_beta, gamma = n_gamma, theta = n_theta),
       chol_inner_list = chol_inner_list, group_sparsity = patterns)
}

#' @rdname hessian_map
#' @export
ad_pack <- function(pack, num_threads = 1L, wide_patterns = FALSE) {
  call <- sys.call()
  ptr <- pack_handle(pack, call)
  num_threads <- check_count(num_threads, "num_threads", call)
  hm <- hessian_map(ptr, wide_patterns = check_flag(wide_patterns, "wide_patterns", call))
  .Call(`_tessivorn_tessivorn_attach_hessian`, ptr, hm)
  .Call(`_tessivorn_assign_owner_threads`, ptr, num_threads, NULL)
  attached <- hm[attached_slots]
  # The handle (an external pointer, shared by every copy of the object)
  # keeps what was attached to the library; an object whose slots were
  # edited afterwards is refused before use instead of silently disagreeing.
  attr(ptr, "tessivorn_attached") <- attached
  do.call(methods::new, c(list("ad_pack", ptr = ptr, group_sparsity = hm$group_sparsity),
                          attached))
}

attached_slots <- c("outer", "inner", "map_outer", "map_inner", "sizes", "chol_inner_list")

# Stops when a slot of an "ad_pack" object no longer holds what ad_pack()
# attached to its handle.
check_attached_slots <- function(pack, call) {
  attached <- attr(pack@ptr, "tessivorn_attached", exact = TRUE)
  for (name in names(attached))
    if (!identical(methods::slot(pack, name), attached[[name]]))
      abort(call, paste("slot '%s' of the ad_pack object was changed after ad_pack();",
                        "the library keeps what ad_pack() attached: build a new object",
                        "with ad_pack() instead of editing its slots"), name)
  invisible(pack)
}

# One shard's Hessian entries as positions in a block of n parameters
# starting at `offset`, each moved to the upper triangle (row <= column).
shard_entries <- function(rows, cols, offset, n, shard, what, call) {
  rows <- rows - offset
  cols <- cols - offset
  if (length(rows) != length(cols) || any(rows < 0L | rows >= n | cols < 0L | cols >= n))
    abort(call, "shard %d reports a %s entry outside the %d parameters of its block",
          shard, what, n)
  list(row = pmin(rows, cols), col = pmax(rows, cols))
}

# 0-based random effects a shard's value depends on.
shard_gammas <- function(grad_inner, n_beta, n_gamma, shard, call) {
  g <- grad_inner - n_beta
  if (any(g < 0L | g >= n_gamma))
    abort(call, "shard %d reports an inner gradient entry outside the random effects",
          shard)
  unique(g)
}

# Position of entry (row, col) in column-major order of an n x n matrix; a
# double, exact for every n that R's sparse matrices allow.
entry_key <- function(row, col, n) as.double(col) * n + row

# Upper-triangle template over the union of the shards' entries and the
# diagonal; cell ids 0, 1, ... in storage order.
hessian_template <- function(entries, n) {
  keys <- c(unlist(lapply(entries, function(e) entry_key(e$row, e$col, n))),
            entry_key(seq_len(n) - 1L, seq_len(n) - 1L, n))
  keys <- sort(unique(keys))
  rows <- as.integer(keys %% n)
  cols <- as.integer(keys %/% n)
  m <- new("dgCMatrix", i = rows, p = column_pointers(cols, n),
           x = as.double(seq_along(keys) - 1L), Dim = c(n, n))
  list(matrix = m, keys = keys)
}

hessian_cell_map <- function(template_keys, entries, n) {
  counts <- vapply(entries, function(e) length(e$row), integer(1))
  cells <- unlist(lapply(entries, function(e)
    match(entry_key(e$row, e$col, n), template_keys) - 1L))
  list(p = as.integer(c(0L, cumsum(counts))),
       local = as.integer(unlist(lapply(counts, seq_len)) - 1L),
       global = as.integer(cells))
}

column_pointers <- function(cols, ncol) {
  as.integer(c(0L, cumsum(tabulate(cols + 1L, ncol))))
}

# "ngCMatrix" holding the (0-based) entries (i, j), sorted, without repeats.
pattern_matrix <- function(i, j, nrow, ncol) {
  keys <- sort(unique(entry_key(i, j, nrow)))
  new("ngCMatrix", i = as.integer(keys %% nrow),
      p = column_pointers(as.integer(keys %/% nrow), ncol),
      Dim = as.integer(c(nrow, ncol)))
}

# Row and column (0-based) of every stored entry of a compressed-column matrix.
stored_entries <- function(m) {
  list(i = m@i, j = rep.int(seq_len(ncol(m)) - 1L, diff(m@p)))
}

# Fill-reducing ordering (unless `perm` is given) and pattern of the unit
# lower factor L of the symmetric pattern whose upper triangle is `upper`.
# The ordering is CHOLMOD's, from its symbolic analysis; the pattern follows
# from the ordering by the elimination tree, so nothing is factorised.
symbolic_factor <- function(upper, perm = NULL) {
  n <- nrow(upper)
  e <- stored_entries(upper)
  if (is.null(perm)) perm <- cholmod_ordering(e, n)
  L <- .Call(`_tessivorn_symbolic_factor_pattern`, upper@p, upper@i,
             as.integer(perm))
  list(perm = as.integer(perm),
       L = new("ngCMatrix", p = L$p, i = L$i, Dim = c(n, n)))
}

cholmod_ordering <- function(entries, n) {
  upper <- entries$i <= entries$j
  A <- Matrix::sparseMatrix(i = entries$i[upper], j = entries$j[upper],
                            dims = c(n, n), symmetric = TRUE, index1 = FALSE,
                            x = rep(1, sum(upper)))
  perm <- .Call(`_tessivorn_cholmod_ordering`, A)
  if (is.null(perm)) stop("CHOLMOD could not order the inner Hessian's pattern")
  perm
}

# Parent of each column in the elimination tree of a lower factor pattern
# (its first row below the diagonal), NA for a root.
etree_parent <- function(L) {
  e <- stored_entries(L)
  below <- which(e$i > e$j)
  first <- below[!duplicated(e$j[below])]
  parent <- rep(NA_integer_, ncol(L))
  parent[e$j[first] + 1L] <- e$i[first]
  parent
}

# inv(L) has in column j exactly the path from j to its root.
inverse_factor_pattern <- function(parent) {
  n <- length(parent)
  node <- seq_len(n) - 1L
  column <- node
  rows <- cols <- list()
  while (length(node)) {
    rows[[length(rows) + 1L]] <- node
    cols[[length(cols) + 1L]] <- column
    up <- parent[node + 1L]
    column <- column[!is.na(up)]
    node <- up[!is.na(up)]
  }
  pattern_matrix(unlist(rows), unlist(cols), n, n)
}

etree_root <- function(parent) {
  root <- seq_along(parent) - 1L
  repeat {
    up <- parent[root + 1L]
    if (all(is.na(up))) return(root)
    root[!is.na(up)] <- up[!is.na(up)]
  }
}

# Symbolic factor of the inner Hessian template and, for each shard, the
# position in the factor's entries of every inner Hessian entry of the shard
# (0-based, in the shard's entry order): where its H^-1 value lies once the
# selected inverse on the factor's pattern is computed.
cholesky_pattern <- function(inner, inner_entries) {
  n <- nrow(inner)
  f <- symbolic_factor(inner)
  perm <- f$perm
  perm_inv <- order(perm) - 1L
  L <- stored_entries(f$L)
  factor_keys <- entry_key(L$i, L$j, n)
  counts <- vapply(inner_entries, function(e) length(e$row), integer(1))
  a <- perm_inv[unlist(lapply(inner_entries, `[[`, "row")) + 1L]
  b <- perm_inv[unlist(lapply(inner_entries, `[[`, "col")) + 1L]
  position <- match(entry_key(pmax(a, b), pmin(a, b), n), factor_keys) - 1L
  # The factor of H holds every entry of H; a miss means a broken pattern.
  if (anyNA(position)) stop("inner Hessian entry missing from its Cholesky factor")
  hinv_q_index <- unname(split(as.integer(position),
                               factor(rep.int(seq_along(counts), counts),
                                      levels = seq_along(counts))))
  list(L1 = f$L, perm = perm, perm_inv = as.integer(perm_inv),
       hinv_q_index = hinv_q_index)
}

# The inverse factor, a square root S of H^-1 (H^-1 = S S'), H^-1 on its
# structural pattern and, per shard, the columns of S touching the random
# effects it holds (`holds[[s]]`). Only the trace against columns of S needs
# them; with a connected elimination tree they are dense.
wide_inverse_patterns <- function(chol, holds) {
  n <- nrow(chol$L1)
  perm <- chol$perm
  perm_inv <- chol$perm_inv
  parent <- etree_parent(chol$L1)
  Linv <- inverse_factor_pattern(parent)
  # S[r, i] = M[i, perm_inv[r]] / sqrt(D[i]): row perm[c] of S is column c of M.
  m <- stored_entries(Linv)
  half_H_inv <- pattern_matrix(perm[m$j + 1L], m$i, n, n)
  # (S S')[r, s] is structurally nonzero exactly when perm_inv[r] and
  # perm_inv[s] lie in the same tree: the root column of S covers the tree.
  tree <- etree_root(parent)[perm_inv + 1L]
  members <- split(seq_len(n) - 1L, tree)
  H_inv <- pattern_matrix(
    unlist(lapply(members, function(g) g[sequence(seq_along(g))]), use.names = FALSE),
    unlist(lapply(members, function(g) rep.int(g, seq_along(g))), use.names = FALSE),
    n, n)
  held <- pattern_matrix(unlist(holds), rep.int(seq_along(holds) - 1L, lengths(holds)),
                         n, length(holds))
  touch <- Matrix::crossprod(as(half_H_inv, "dMatrix"), as(held, "dMatrix"))
  touch <- stored_entries(as(as(touch, "CsparseMatrix"), "generalMatrix"))
  list(Linv = Linv, half_H_inv = half_H_inv, H_inv = H_inv,
       trace_columns = pattern_matrix(touch$i, touch$j, n, length(holds)))
}

#' Selected entries of the inverse of a sparse precision matrix
#'
#' Computes the entries of \eqn{Q^{-1}} on the pattern of the Cholesky factor
#' of \code{Q} (and their mirror images) without forming the inverse, by the
#' Takahashi recurrence on the \eqn{LDL'} factor of \code{Q[perm + 1, perm + 1]}.
#' These include every entry where \code{Q} is nonzero, for instance the
#' marginal variances on the diagonal.
#'
#' @param Q a symmetric positive definite matrix (any matrix or Matrix class).
#' @param perm \code{NULL} for a fill-reducing ordering, or a permutation of
#'   \code{0:(nrow(Q) - 1)}.
#' @param L1 \code{NULL}, or the pattern of the lower factor of
#'   \code{Q[perm + 1, perm + 1]} (its values are not used); needs
#'   \code{perm}.
#' @return A \code{"dgCMatrix"} holding \eqn{Q^{-1}} on the factor's pattern,
#'   symmetric, in the ordering of \code{Q}.
#' @examples
#' Q <- Matrix::sparseMatrix(i = 1:4, j = 1:4, x = 2) +
#'   Matrix::sparseMatrix(i = 2:4, j = 1:3, x = -1, dims = c(4, 4),
#'                        symmetric = TRUE)
#' takahashi_davis_matrix(Q)
#' @export
takahashi_davis_matrix <- function(Q, perm = NULL, L1 = NULL) {
  call <- sys.call()
  Q <- as(to_dsC_upper(Q, "Q", call), "generalMatrix")
  n <- nrow(Q)
  if (!is.null(perm)) {
    if (!is.numeric(perm) || length(perm) != n || !is_whole(perm) ||
        !setequal(perm, seq_len(n) - 1L) || anyDuplicated(perm))
      abort(call, "perm must be a permutation of 0..%d", n - 1L)
    perm <- as.integer(perm)
  }
  if (is.null(L1)) {
    if (n > 0L) {
      f <- symbolic_factor(Matrix::triu(Q), perm)
      perm <- f$perm
      L1 <- f$L
    } else {
      perm <- integer(0)
      L1 <- pattern_matrix(integer(0), integer(0), 0L, 0L)
    }
  } else {
    if (is.null(perm)) abort(call, "L1 needs the ordering perm it was computed for")
    if (!is(L1, "Matrix") && !is.matrix(L1))
      abort(call, "L1 must be a matrix or a Matrix object, not %s", describe_value(L1))
    if (is(L1, "Matrix")) check_matrix_valid(L1, "L1", call)
    L1 <- as(as(as(L1, "CsparseMatrix"), "generalMatrix"), "nMatrix")
  }
  .Call(`_tessivorn_takahashi_davis_matrix`, Q, perm, L1)
}
