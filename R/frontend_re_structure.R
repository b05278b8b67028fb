# Terms whose precision has hyper-parameters beyond the standard deviations
# (correlated effects, ar1(), bym2()): checks of their structure field, the
# layout of all hyper-parameters of a model, and the values of the extra
# hyper-parameters on the scales users read (correlations, rho, phi).

check_term_structure <- function(structure, precision, n_coef, n_sd, label, call) {
  if (!is.null(precision))
    abort(call, "term %s has both a precision matrix and a structure", label)
  if (!is.list(structure) || !all(c("precision", "hyper_names", "hyper_start") %in% names(structure)))
    abort(call, "structure of term %s must be list(precision, hyper_names, hyper_start)", label)
  p <- structure$precision
  if (!is_structured_precision(p))
    abort(call, "structure$precision of term %s must be list(type, parts, info)", label)
  p <- check_structured_precision(p, n_coef, call)
  n_extra <- structured_hyper_count(p) - n_sd
  names <- structure$hyper_names
  if (n_extra < 0L || !is.character(names) || length(names) != n_extra || anyNA(names) ||
      anyDuplicated(names))
    abort(call, "term %s: a precision of type \"%s\" with %d standard deviations needs %d distinct hyper_names",
          label, p$type, n_sd, max(n_extra, 0L))
  start <- check_numeric(structure$hyper_start, sprintf("hyper_start of term %s", label),
                         call, len = n_extra)
  bounds <- structure$hyper_bounds
  if (is.null(bounds)) {
    bounds <- cbind(rep(-Inf, n_extra), rep(Inf, n_extra))
  } else if (!is.numeric(bounds) || !identical(dim(bounds), c(n_extra, 2L)) || anyNA(bounds) ||
             any(!(bounds[, 1L] < start & start < bounds[, 2L]))) {
    abort(call, "hyper_bounds of term %s must be a %d x 2 matrix of lower and upper bounds around hyper_start",
          label, n_extra)
  }
  list(precision = p, hyper_names = names, hyper_start = start, hyper_bounds = bounds)
}

# Names, starting values and bounds of the extra hyper-parameters of all
# terms, in term order; they follow all standard deviations in theta.
hyper_layout <- function(terms) {
  parts <- lapply(terms, function(t) t$structure)
  bounds <- function(column) unlist(lapply(parts, function(s)
    if (length(s$hyper_names)) s$hyper_bounds[, column]))
  list(names = unlist(lapply(parts, `[[`, "hyper_names")),
       start = unlist(lapply(parts, `[[`, "hyper_start")),
       counts = vapply(parts, function(s) length(s$hyper_names), 1L),
       lower = bounds(1L), upper = bounds(2L))
}

# Correlation matrix of the unstructured parameterisation: L unit lower
# triangular with h below the diagonal, row by row; D^-1/2 L L' D^-1/2.
unstructured_correlation <- function(h, d) {
  L <- diag(d)
  L[upper.tri(L)] <- h
  L <- t(L)
  stats::cov2cor(L %*% t(L))
}

ar1_rho <- function(t) t / sqrt(1 + t^2)

# Common correlation of d compound-symmetric effects, as glmmTMB's cs():
# rho = plogis(h) (1 + a) - a with a = 1 / (d - 1), so that the correlation
# matrix stays positive definite (rho > -1 / (d - 1)).
cs_rho <- function(h, d) {
  a <- 1 / (d - 1)
  stats::plogis(h) * (1 + a) - a
}

# Inverse of the d x d compound-symmetric correlation matrix by its two
# eigenvalues: 1 - rho on the contrasts, 1 + (d - 1) rho on the mean.
cs_correlation_inverse <- function(h, d) {
  contrast <- (d - 1) / d * (1 + exp(h))
  mean_part <- (1 + exp(-h)) / d
  contrast * diag(d) + (mean_part - contrast) / d
}

# "(lhs | g)" with several columns: the effects of one level are correlated,
# with an unstructured covariance (one sd per column and the correlation
# parameters of every pair of columns).
correlated_re_term <- function(label, grpvar, group, lhs) {
  t <- iid_re_term(label, grpvar, group, lhs)
  d <- ncol(lhs)
  cols <- colnames(lhs)
  below <- which(lower.tri(diag(d)), arr.ind = TRUE)
  below <- below[order(below[, "row"], below[, "col"]), , drop = FALSE]
  structure <- list(
    precision = unstructured_precision(d, nlevels(droplevels(as.factor(group)))),
    hyper_names = sprintf("%s.corpar(%s,%s)", grpvar, cols[below[, "row"]], cols[below[, "col"]]),
    hyper_start = numeric(nrow(below)))
  new_re_term(label = t$label, grpvar = t$grpvar, Z = t$Z, sd_names = t$sd_names,
              sd_index = t$sd_index, effects = t$effects, structure = structure)
}

# "cs(lhs | g)": one sd per column and one correlation between every two
# columns of the same level; the parts are those of the unstructured
# covariance.
compound_symmetry_re_term <- function(label, grpvar, group, lhs) {
  t <- iid_re_term(label, grpvar, group, lhs)
  d <- ncol(lhs)
  structure <- list(
    precision = unstructured_precision(d, nlevels(droplevels(as.factor(group)))),
    hyper_names = sprintf("%s.cspar", grpvar),
    # the start at correlation 0
    hyper_start = -log(d - 1))
  structure$precision$type <- "cs"
  new_re_term(label = t$label, grpvar = t$grpvar, Z = t$Z, sd_names = t$sd_names,
              sd_index = t$sd_index, effects = t$effects, structure = structure)
}

# Correlation matrices, rho or phi of the structured terms of a fit, by
# term label. A compound-symmetric term gives its correlation matrix with
# attribute covariance = "cs".
structure_summaries <- function(fit) {
  out <- list()
  for (t in fit$re_terms) {
    s <- t$structure
    if (is.null(s)) next
    h <- unname(fit$hyper[s$hyper_names])
    d <- length(t$sd_names)
    cols <- unique(t$effects$term)
    out[[t$label]] <- switch(s$precision$type,
      us = matrix(unstructured_correlation(h, d), d, d, dimnames = list(cols, cols)),
      cs = {
        m <- matrix(cs_rho(h, d), d, d, dimnames = list(cols, cols))
        diag(m) <- 1
        structure(m, covariance = "cs")
      },
      ar1 = c(rho = ar1_rho(h)),
      bym2 = c(phi = stats::plogis(h)),
      spde = spde_summary(s$precision$info, h))
  }
  out
}

structure_value_labels <- c(rho = "ar1", phi = "bym2 phi", range = "range",
                            rho_time = "time ar1")

# The Corr columns of print.VarCorr.tessivorn(): the lower triangle of
# each correlation matrix (lme4's layout), "rho (ar1)", "phi (bym2)" or
# an spde() field's "range (range)" and "rho (time ar1)".
correlation_columns <- function(x, digits) {
  cors <- attr(x, "correlation")
  rows <- attr(x, "rows")
  if (!length(cors)) return(NULL)
  # a compound-symmetric term shows its one correlation, as glmmTMB does
  is_cs <- function(m) identical(attr(m, "covariance"), "cs")
  width <- max(1L, vapply(cors, function(m) if (is.matrix(m) && !is_cs(m)) ncol(m) - 1L else 1L, 1L))
  out <- matrix("", nrow(x), width)
  first <- cumsum(c(0L, rows))[seq_along(rows)]
  for (k in seq_along(rows)) {
    m <- cors[[names(rows)[k]]]
    if (is.null(m)) next
    if (!is.matrix(m)) {
      shown <- vapply(m, format, "", digits = digits)
      out[first[k] + 1L, 1L] <- paste(sprintf("%s (%s)", shown, structure_value_labels[names(m)]),
                                      collapse = ", ")
      next
    }
    if (is_cs(m)) {
      out[first[k] + 1L, 1L] <- sprintf("%s (cs)", format(round(m[2L, 1L], 2), nsmall = 2))
      next
    }
    for (i in seq_len(nrow(m))[-1L])
      out[first[k] + i, seq_len(i - 1L)] <- format(round(m[i, seq_len(i - 1L)], 2), nsmall = 2)
  }
  colnames(out) <- c("Corr", rep("", width - 1L))
  as.data.frame(out, check.names = FALSE, stringsAsFactors = FALSE)
}

# Precision Q(theta) = sum_k c_k Q_k of a structured term at its log sds
# and extra hyper-parameters h, for drawing effects from the prior.
structured_precision_at <- function(precision, log_sd, h) {
  info <- precision$info
  coef <- switch(precision$type,
    us = {
      sd <- exp(log_sd)
      pair_coefficients(solve(sd * t(sd * unstructured_correlation(h, length(sd)))))
    },
    cs = pair_coefficients(cs_correlation_inverse(h, length(log_sd)) /
                             tcrossprod(exp(log_sd))),
    ar1 = {
      rho <- ar1_rho(h)
      gaps <- info[c(TRUE, FALSE)]
      a <- rho^gaps
      w <- exp(-2 * log_sd) / -expm1(gaps * log1p(-1 / (1 + h^2)))
      c(exp(-2 * log_sd), as.vector(rbind(w, w * a^2, -2 * w * a)))
    },
    bym2 = {
      phi <- stats::plogis(h)
      k <- exp(-2 * log_sd) / (1 - phi)
      c(k, -2 * k * exp(log_sd) * sqrt(phi), k * exp(2 * log_sd) * phi, 1)
    },
    spde = spde_coefficients(info, log_sd, h))
  Reduce(`+`, Map(`*`, coef, precision$parts))
}

# Coefficients of the parts of unstructured_precision() for the precision
# matrix P of one level: P[i, i], then 2 P[i, j] for the pairs i < j.
pair_coefficients <- function(P) {
  unlist(lapply(seq_len(ncol(P)), function(j) ifelse(seq_len(j) == j, 1, 2) * P[seq_len(j), j]))
}
