# Zero-inflation of tessivorn(): the ziformula (fixed effects on the logit
# of the probability of a structural zero), its design, and the layout of
# the observation term, where each count becomes a pair of rows (count row,
# zero-inflation row) that the zero-inflated densities read as one unit.

# The ziformula as a terms object, or NULL without zero-inflation (~0).
parse_zi_formula <- function(ziformula, family) {
  if (is.null(ziformula)) return(NULL)
  if (!inherits(ziformula, "formula"))
    stop("ziformula must be a one-sided formula such as ~ x (or ~0 for none)", call. = FALSE)
  if (length(ziformula) != 2L)
    stop(sprintf("ziformula must be one-sided, without a response: ~ %s, not %s",
                 deparse1(ziformula[[3L]]), deparse1(ziformula)), call. = FALSE)
  rhs <- ziformula[[2L]]
  if ("." %in% all.names(rhs))
    stop("ziformula cannot use '.': write out its terms, e.g. ~ x + z", call. = FALSE)
  if (length(split_random_terms(rhs)$random) || contains_bar(rhs))
    stop("random effects in ziformula are not supported: the zero-inflation model has fixed effects only",
         call. = FALSE)
  tt <- stats::terms(ziformula)
  if (!is.null(attr(tt, "offset")))
    stop("offset() terms in ziformula are not supported", call. = FALSE)
  if (!attr(tt, "intercept") && !length(attr(tt, "term.labels"))) return(NULL)
  if (is.null(family$zi_density)) {
    with_zi <- names(supported_families)[vapply(supported_families, function(f)
      !is.null(f$zi_density), logical(1))]
    stop(sprintf("zero-inflation (ziformula) is available for the %s families, not %s",
                 paste(with_zi, collapse = " and "), family$name), call. = FALSE)
  }
  tt
}

# The model-frame formula with the variables of the zero-inflation terms, so
# that subset and na.action drop the same rows for both parts.
zi_frame_formula <- function(frame, zi_terms) {
  if (is.null(zi_terms)) return(frame)
  vars <- as.list(attr(zi_terms, "variables"))[-1L]
  rhs <- Reduce(function(a, b) call("+", a, b), vars, frame[[3L]])
  stats::as.formula(call("~", frame[[2L]], rhs), env = environment(frame))
}

# The zero-inflation design on the rows of the model frame: as given (with
# aliased columns dropped), and centred and scaled as the fixed design is.
zi_design <- function(zi_terms, frame, contrasts) {
  X <- stats::model.matrix(zi_terms, frame,
                           contrasts.arg = contrasts[intersect(names(contrasts),
                                                               all.vars(zi_terms))])
  used <- attr(X, "contrasts")
  X <- drop_aliased_columns(X, "zero-inflation")
  scaled <- scale_design(X)
  list(terms = zi_terms, X = X, Xs = scaled$X, M = scaled$M, contrasts = used,
       xlevels = stats::.getXlevels(zi_terms, frame))
}

# Starting zero-inflation coefficients (scaled design): the intercept at the
# logit of the share of zeros the count model's start does not explain.
zi_start <- function(zi, y, mu, family, phi) {
  b <- numeric(ncol(zi$Xs))
  intercept <- which(colnames(zi$Xs) == "(Intercept)")
  if (length(intercept)) {
    f0 <- if (family$name == "nbinom2") stats::dnbinom(0, size = phi, mu = mu)
      else stats::dpois(0, mu)
    excess <- (mean(y == 0) - mean(f0)) / max(1 - mean(f0), 1e-8)
    b[intercept] <- stats::qlogis(min(max(excess, 0.05), 0.9))
  }
  b
}

# Observation term of a zero-inflated model: the columns of the fixed design
# X (before the offset column) are followed by the zero-inflation design's,
# and each count row i is followed by its zero-inflation row; the random
# effects and the offset act on the count rows only.
pair_zero_inflation_rows <- function(X, offset, A, y, Xzi) {
  n <- nrow(X)
  Xc <- cbind(X, matrix(0, n, ncol(Xzi)), offset)
  Xz <- cbind(matrix(0, n, ncol(X)), Xzi, if (!is.null(offset)) numeric(n))
  order <- as.vector(rbind(seq_len(n), n + seq_len(n)))
  list(X = rbind(Xc, Xz)[order, , drop = FALSE],
       A = rbind(A, Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(),
                                         dims = c(n, ncol(A))))[order, , drop = FALSE],
       y = as.vector(rbind(y, 0)), strata = rep(seq_len(n), each = 2L))
}

is_zero_inflated <- function(object) !is.null(object$zi)

# Names of the zero-inflation coefficients where they share a table with the
# conditional model's (vcov, confint).
zi_coef_names <- function(beta_zi) {
  if (length(beta_zi)) paste0("zi~", names(beta_zi)) else character()
}

# The zero-inflation coefficients under those names (none without).
zi_coefficients <- function(object) {
  beta_zi <- object$zi$beta
  if (!length(beta_zi)) return(numeric())
  stats::setNames(beta_zi, zi_coef_names(beta_zi))
}

# Logit of the zero-inflation probability on the rows of the fit or of
# newdata, with the design it was computed from.
zi_linear_predictor <- function(object, newdata = NULL) {
  zi <- object$zi
  X <- if (is.null(newdata)) zi$X
    else newdata_design(zi$terms, zi$xlevels, zi$contrasts, colnames(zi$X), object,
                        newdata, "zero-inflation model")$X
  list(eta = as.vector(X %*% zi$beta), X = X)
}
