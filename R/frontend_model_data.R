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

# The random-effect densities of the terms: one random density per
# standard deviation (independent coefficients), per precision matrix, or
# per structured term (its sds, then its extra hyper-parameters, which
# follow all standard deviations in theta).
random_densities <- function(terms, n_scale) {
  densities <- list()
  offset <- 0L
  sd_offset <- n_scale
  hyper_offset <- n_scale + sum(lengths(lapply(terms, `[[`, "sd_names")))
  for (t in terms) {
    n_coef <- ncol(t$Z)
    if (!is.null(t$structure)) {
      n_hyper <- length(t$structure$hyper_names)
      densities[[length(densities) + 1L]] <- list(
        cols = offset + seq_len(n_coef),
        theta = c(sd_offset + seq_along(t$sd_names), hyper_offset + seq_len(n_hyper)),
        precision = t$structure$precision)
      hyper_offset <- hyper_offset + n_hyper
      offset <- offset + n_coef
      sd_offset <- sd_offset + length(t$sd_names)
      next
    }
    for (s in seq_along(t$sd_names)) {
      cols <- offset + which(t$sd_index == s)
      precision <- if (is.null(t$precision)) rep(1, length(cols))
        else list(Q = t$precision$Q, log_det = t$precision$log_det, rank = n_coef)
      densities[[length(densities) + 1L]] <- list(cols = cols, theta = sd_offset + s,
                                          precision = precision)
    }
    offset <- offset + n_coef
    sd_offset <- sd_offset + length(t$sd_names)
  }
  densities
}

# The assembled low-level model. `resp` from family_response(), `Xs` the
# scaled fixed design, `terms` the random-effect terms (already per category
# for Dirichlet-multinomial models), `shards` one label per unit, `Xzi` the
# scaled zero-inflation design or NULL.
model_data <- function(family, resp, Xs, offset, terms, shards, priors, threads,
                       Xzi = NULL) {
  X <- Xs
  A <- random_design(terms, nrow(Xs))
  if (!is.null(Xzi)) {
    # random-effect densities and sizes as without zero-inflation; the
    # observation term takes the paired rows
    paired <- pair_zero_inflation_rows(Xs, if (!is.null(offset)) cbind(`(offset)` = offset),
                                       A, resp$y, Xzi)
    md <- model_data(family, resp, Xs, NULL, terms, shards, priors, threads)
    return(utils::modifyList(md, list(
      density = family$zi_density, extra = NULL, y = paired$y, X = paired$X,
      A = methods::as(paired$A, "CsparseMatrix"), strata = paired$strata,
      n_beta = ncol(paired$X), offset_index = if (!is.null(offset)) ncol(paired$X))))
  }
  offset_index <- NULL
  if (!is.null(offset)) {
    X <- cbind(X, `(offset)` = offset)
    offset_index <- ncol(X)
  }
  if (!is.null(resp$sqrt_weights)) {
    X <- X * resp$sqrt_weights
    A <- Matrix::Diagonal(x = resp$sqrt_weights) %*% A
  }
  n_scale <- if (is.null(family$scale)) 0L else 1L
  n_sd <- sum(lengths(lapply(terms, `[[`, "sd_names"))) +
    length(hyper_layout(terms)$names)
  strata <- if (family$name == "dirichlet_multinomial")
    rep(seq_along(shards), each = length(resp$categories)) else NULL
  list(density = family$density, extra = family$extra, y = resp$y, trials = resp$trials,
       X = X, A = methods::as(A, "CsparseMatrix"), strata = strata, shards = shards,
       random = random_densities(terms, n_scale), priors = priors,
       n_beta = ncol(X), n_gamma = ncol(A), n_theta = n_scale + n_sd,
       n_scale = n_scale, offset_index = offset_index, threads = threads)
}
