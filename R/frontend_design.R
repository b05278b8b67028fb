# The fixed-effect design: aliased columns dropped (as lm() does), and the
# remaining columns centred and scaled so that badly scaled covariates do
# not slow or stall the outer optimiser. Estimates are mapped back with
# beta = M %*% b, b the coefficients of the scaled design.

drop_aliased_columns <- function(X, what = "fixed-effect") {
  if (ncol(X) == 0L) return(X)
  qx <- qr(X, tol = 1e-7)
  if (qx$rank == ncol(X)) return(X)
  keep <- sort(qx$pivot[seq_len(qx$rank)])
  dropped <- colnames(X)[-keep]
  message(sprintf("%s model matrix is rank deficient so dropping %d column%s: %s",
                  what, length(dropped), if (length(dropped) > 1L) "s" else "",
                  paste(dropped, collapse = ", ")))
  assign <- attr(X, "assign")
  out <- X[, keep, drop = FALSE]
  if (!is.null(assign)) attr(out, "assign") <- assign[keep]
  out
}

# Columns other than the intercept are centred (when there is an intercept)
# and scaled to unit root mean square.
scale_design <- function(X) {
  p <- ncol(X)
  intercept <- which(colnames(X) == "(Intercept)")
  center <- numeric(p)
  scale <- rep(1, p)
  for (j in setdiff(seq_len(p), intercept)) {
    if (length(intercept)) center[j] <- mean(X[, j])
    s <- sqrt(mean((X[, j] - center[j])^2))
    if (s > 0) scale[j] <- s
  }
  Xs <- sweep(sweep(X, 2L, center, "-"), 2L, scale, "/")
  M <- diag(1 / scale, p)
  if (length(intercept)) M[intercept, ] <- M[intercept, ] - center / scale
  dimnames(M) <- list(colnames(X), colnames(X))
  attr(Xs, "assign") <- NULL
  attr(Xs, "contrasts") <- NULL
  list(X = Xs, M = M)
}
