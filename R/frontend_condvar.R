# Conditional modes of the reported effects and their conditional standard
# deviations, sqrt(diag(E H^-1 E')), from the selected inverse of the inner
# Hessian H at the mode (its entries on the pattern of the Cholesky factor).

effect_table <- function(terms, gamma, H, H_sel) {
  offset <- 0L
  tables <- lapply(terms, function(t) {
    cols <- offset + seq_len(ncol(t$Z))
    offset <<- offset + ncol(t$Z)
    E <- t$expand
    condval <- as.vector(E %*% gamma[cols])
    block <- H_sel[cols, cols, drop = FALSE]
    if (selected_inverse_covers(E, block)) {
      condvar <- Matrix::rowSums((E %*% block) * E)
    } else {
      # entries outside the factor's pattern: solve with the full Hessian
      Et <- Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(),
                                 dims = c(nrow(H), nrow(E)))
      Et[cols, ] <- Matrix::t(E)
      condvar <- Matrix::colSums(as.matrix(Et) * as.matrix(Matrix::solve(H, Et)))
    }
    data.frame(t$effects, condval = condval, condsd = sqrt(pmax(as.vector(condvar), 0)),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, tables)
  rownames(out) <- NULL
  out
}

# Does the pattern of the selected inverse hold every pair of coefficients
# that one reported effect combines?
selected_inverse_covers <- function(E, block) {
  pairs <- Matrix::crossprod(abs(E) > 0)
  pairs <- methods::as(methods::as(pairs, "generalMatrix"), "dMatrix")
  pairs@x[] <- 1
  present <- methods::as(methods::as(block, "generalMatrix"), "dMatrix")
  present@x[] <- 1
  sum(pairs * present) == sum(pairs)
}

# Selected inverse and Hessian of the inner problem at the mode.
inner_inverse <- function(pack, full, gamma, inner_control) {
  r <- inner_opt(pack, full, gamma, control = inner_control, with_derivatives = TRUE,
                 full_output = TRUE)
  H <- Matrix::forceSymmetric(r$hessian$inner, uplo = "U")
  H_sel <- if (!is.null(r$H_inv)) r$H_inv else takahashi_davis_matrix(H)
  list(H = H, H_sel = Matrix::forceSymmetric(H_sel, uplo = "U"),
       gamma = r$inner_opt$solution)
}
