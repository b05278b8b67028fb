# Everything needed to rebuild the packs of a fitted model, in the layout
# of the low-level API: responses, the scaled fixed design (with the offset
# as a last column whose coefficient is held at 1), the random-effect design,
# the random-effect and prior densities, and the observation shards.

# Observation units (rows of the model frame) grouped by the coefficient of
# the first term they load on most, packed into at most 4 * threads shards
# of balanced size.
observation_shards <- function(Z, threads) {
  n <- nrow(Z)
  triplets <- methods::as(Z, "TsparseMatrix")
  key <- integer(n)
  by_size <- order(triplets@i, -abs(triplets@x))
  first <- by_size[!duplicated(triplets@i[by_size])]
  key[triplets@i[first] + 1L] <- triplets@j[first] + 1L
  counts <- tabulate(key + 1L)
  keys <- which(counts > 0L)
  n_shards <- min(length(keys), 4L * threads)
  load <- numeric(n_shards)
  shard_of_key <- integer(length(counts))
  for (k in keys[order(counts[keys], decreasing = TRUE)]) {
    s <- which.min(load)
    shard_of_key[k] <- s
    load[s] <- load[s] + counts[k]
  }
  shard_of_key[key + 1L]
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
        else list(Q = t$precision$Q, log_det = t$precision$log_det, rank = ncol(t$Z))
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
  # the dispersion of a dispersion model is a linear predictor, not a
  # hyper-parameter; the stratified densities are complete
  n_scale <- if (is.null(family$scale) || !is.null(Xdisp)) 0L else 1L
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
