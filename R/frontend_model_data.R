# Everything needed to rebuild the packs of a fitted model, in the layout
# of the low-level API: responses, the scaled fixed design (with the offset
# as a last column whose coefficient is held at 1), the random-effect design,
# the random-effect and prior densities, and the observation shards.

# Observation shards: the units (rows of the model frame) grouped by their
# level of one random-effect term and packed into shards of balanced size.
# How many shards there are depends on the data only, never on the thread
# count, so that the log likelihood is the same for any number of threads.
# Which term keys the grouping: the one with most levels, so that each of its
# effects is touched by one shard and a crossed term's effects by as few
# shards as possible; when that term nests in a coarser one (with levels
# enough to fill the shards), the coarser term, so a nesting stays together.
observation_shards <- function(terms, n_units) {
  n_shards <- max(1L, min(MAX_OBS_SHARDS, n_units %/% OBS_PER_SHARD))
  # without random effects: consecutive blocks of units
  if (!length(terms)) return(as.integer(ceiling(seq_len(n_units) * n_shards / n_units)))
  levels <- lapply(terms, unit_levels)
  n_levels <- vapply(levels, function(l) length(unique(l[l > 0L])), integer(1L))
  finest <- which.max(n_levels)
  coarser <- which(n_levels >= n_shards & n_levels < n_levels[finest] &
                     vapply(levels, nests_in, logical(1L), fine = levels[[finest]]))
  key <- levels[[if (length(coarser)) coarser[which.min(n_levels[coarser])] else finest]]
  counts <- tabulate(key + 1L)
  keys <- which(counts > 0L)
  load <- numeric(min(length(keys), n_shards))
  shard_of_key <- integer(length(counts))
  for (k in keys[order(counts[keys], decreasing = TRUE)]) {
    s <- which.min(load)
    shard_of_key[k] <- s
    load[s] <- load[s] + counts[k]
  }
  shard_of_key[key + 1L]
}

# Observations per shard below which more shards only add overhead, and the
# most shards a model is split into (enough for 16 threads to share them).
OBS_PER_SHARD <- 128L
MAX_OBS_SHARDS <- 16L

# Each unit's level of a random-effect term: the group of the coefficient it
# loads on most (0 for a unit without a coefficient in the term).
unit_levels <- function(term) {
  triplets <- methods::as(term$Z, "TsparseMatrix")
  level <- integer(nrow(term$Z))
  by_size <- order(triplets@i, -abs(triplets@x))
  first <- by_size[!duplicated(triplets@i[by_size])]
  groups <- if (!is.null(term$effects$grp)) match(term$effects$grp, unique(term$effects$grp))
    else seq_len(ncol(term$Z))
  level[triplets@i[first] + 1L] <- groups[triplets@j[first] + 1L]
  level
}

# Whether every level of `fine` falls within one level of `coarse`.
nests_in <- function(coarse, fine) {
  used <- fine > 0L
  pairs <- unique(data.frame(fine = fine[used], coarse = coarse[used]))
  !anyDuplicated(pairs$fine)
}

# The random-effect densities of the terms, placed by term_layout(): one
# random density per standard deviation (independent coefficients), per
# precision matrix, or per structured term (its sds and its other
# hyper-parameters).
random_densities <- function(terms, placement) {
  densities <- list()
  for (k in seq_along(terms)) {
    t <- terms[[k]]
    at <- placement[[k]]
    if (!is.null(t$structure)) {
      densities[[length(densities) + 1L]] <- list(cols = at$b, theta = c(at$sd, at$hyper),
                                                  precision = t$structure$precision)
      next
    }
    for (s in seq_along(t$sd_names)) {
      cols <- at$b[t$sd_index == s]
      precision <- if (is.null(t$precision)) rep(1, length(cols))
        else list(Q = t$precision$Q, log_det = t$precision$log_det,
                  rank = t$precision$rank %||% ncol(t$Z))
      densities[[length(densities) + 1L]] <- list(cols = cols, theta = at$sd[s],
                                                  precision = precision)
    }
  }
  densities
}

# The fixed design of the observation term: one block of rows per linear
# predictor (conditional, then zero-inflation and dispersion when present),
# stacked, each with its own columns; the offset is a last column whose
# coefficient is held at 1 and acts on the conditional rows. Row i of every
# block belongs to unit i: the units' strata tie them together.
stacked_design <- function(blocks, offset) {
  n <- nrow(blocks[[1L]])
  blocks <- lapply(blocks, function(X) methods::as(Matrix::Matrix(X, sparse = TRUE),
                                                    "generalMatrix"))
  X <- Matrix::bdiag(blocks)
  colnames(X) <- unlist(lapply(blocks, colnames))
  if (!is.null(offset))
    X <- cbind(X, `(offset)` = c(offset, numeric(n * (length(blocks) - 1L))))
  X
}

# The assembled low-level model. `resp` from family_response(), `Xs` the
# scaled conditional design, `terms` the random-effect terms (already per
# category for families of categories) placed by `placement` (the
# layout's term_layout()), `shards` one label per unit, `Xzi`
# and `Xdisp` the scaled zero-inflation and dispersion designs or NULL. A
# unit of a model with zero-inflation or a dispersion model is a stratum of
# rows, one per linear predictor in the order cond, zi, disp, read by the
# family's disp_density (which takes an optional zero-inflation row) or
# zi_density.
model_data <- function(family, resp, Xs, offset, terms, placement, shards, priors, threads,
                       Xzi = NULL, Xdisp = NULL) {
  A <- random_design(terms, nrow(Xs))
  X <- Xs
  if (!is.null(resp$sqrt_weights)) {
    # precision weights scale the rows (the response is scaled alike)
    X <- X * resp$sqrt_weights
    A <- Matrix::Diagonal(x = resp$sqrt_weights) %*% A
    if (!is.null(offset)) offset <- offset * resp$sqrt_weights
  }
  blocks <- c(list(X), if (!is.null(Xzi)) list(Xzi), if (!is.null(Xdisp)) list(Xdisp))
  n_rows <- nrow(X)
  X <- if (length(blocks) > 1L || !is.null(offset)) stacked_design(blocks, offset) else X
  if (length(blocks) > 1L)
    A <- rbind(A, Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(),
                                       dims = c(n_rows * (length(blocks) - 1L), ncol(A))))
  density <- if (!is.null(Xdisp)) family$disp_density
    else if (!is.null(Xzi)) family$zi_density else family$density
  # the density's first hyper-parameter: its dispersion, unless that is a
  # linear predictor (a dispersion model), or the family's psi; the
  # stratified densities are complete
  n_scale <- if (!is.null(family$psi)) 1L
    else if (is.null(family$scale) || !is.null(Xdisp)) 0L else 1L
  n_sd <- sum(lengths(lapply(terms, `[[`, "sd_names"))) +
    length(hyper_layout(terms)$names)
  strata <- if (length(blocks) > 1L) rep(seq_len(n_rows), length(blocks))
    else if (family$response == "categories")
      rep(seq_along(shards), each = length(resp$categories))
  list(density = density, extra = if (length(blocks) == 1L) family$extra,
       y = c(resp$y, numeric(n_rows * (length(blocks) - 1L))),
       trials = if (!is.null(resp$trials)) c(resp$trials, rep(1, n_rows * (length(blocks) - 1L))),
       X = X, A = methods::as(A, "CsparseMatrix"), strata = strata, shards = shards,
       random = random_densities(terms, placement), priors = priors,
       n_beta = ncol(X), n_gamma = ncol(A), n_theta = n_scale + n_sd,
       n_scale = n_scale, offset_index = if (!is.null(offset)) ncol(X),
       n_blocks = length(blocks), threads = threads)
}

# The observation term's responses for a new response of the fit's form:
# the conditional rows take it, the rows of the other predictors 0.
stacked_response <- function(md, y) c(y, numeric(length(y) * (md$n_blocks - 1L)))
