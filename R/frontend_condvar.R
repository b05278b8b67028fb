# Conditional modes of the reported effects and their conditional standard
# deviations, sqrt(diag(E H^-1 E')), from the selected inverse of the inner
# Hessian H at the mode (its entries on the pattern of the Cholesky factor).
# Under linear constraints the inverse is the restricted one, H^-1 - M M'
# (constraint_correction()), and the variances lose diag(E M M' E').

# `placement`: the terms' coefficients in gamma (term_layout()); `M` NULL
# without constraints.
effect_table <- function(terms, placement, gamma, H, H_sel, M = NULL) {
  if (!length(terms))
    return(data.frame(grpvar = character(), term = character(), grp = character(),
                      condval = numeric(), condsd = numeric()))
  tables <- lapply(seq_along(terms), function(k) {
    t <- terms[[k]]
    cols <- placement[[k]]$b
    E <- t$expand
    condval <- as.vector(E %*% gamma[cols])
    block <- H_sel[cols, cols, drop = FALSE]
    if (selected_inverse_covers(E, block)) {
      condvar <- row_quadratic_forms(E, block)
    } else {
      # entries outside the factor's pattern: solve with the full Hessian
      Et <- Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(),
                                 dims = c(nrow(H), nrow(E)))
      Et[cols, ] <- Matrix::t(E)
      condvar <- Matrix::colSums(as.matrix(Et) * as.matrix(Matrix::solve(H, Et)))
    }
    if (!is.null(M)) condvar <- condvar - rowSums(as.matrix(E %*% M[cols, , drop = FALSE])^2)
    data.frame(t$effects, condval = condval, condsd = sqrt(pmax(as.vector(condvar), 0)),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, tables)
  rownames(out) <- NULL
  out
}

# diag(E S E') for a symmetric S whose pattern holds every pair of columns
# that one row of E combines: the sum over each row's pairs of coefficients,
# each looked up in S. Linear in the number of pairs, where the sparse
# products E S and (E S) * E cost far more once E's rows hold several
# coefficients (the constrained walks tie each effect to about log2(n)).
row_quadratic_forms <- function(E, S) {
  Et <- methods::as(methods::as(Matrix::t(E), "generalMatrix"), "CsparseMatrix")
  m <- diff(Et@p)
  n_pairs <- m * m
  row <- rep(seq_along(m), n_pairs)
  within <- sequence(n_pairs) - 1L
  start <- rep(Et@p[-length(Et@p)], n_pairs)
  width <- rep(m, n_pairs)
  k1 <- start + within %/% width + 1L
  k2 <- start + within %% width + 1L
  St <- methods::as(methods::as(S, "generalMatrix"), "TsparseMatrix")
  n <- as.numeric(nrow(S))
  at <- match(Et@i[k1] * n + Et@i[k2], St@i * n + St@j)
  terms <- Et@x[k1] * Et@x[k2] * St@x[at]
  out <- numeric(length(m))
  if (length(terms)) {
    sums <- rowsum(terms, row, reorder = TRUE)
    out[as.integer(rownames(sums))] <- sums[, 1]
  }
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

# Selected inverse and Hessian of the inner problem at the mode, from the
# inner Hessian the fit's last evaluation left (the inner optimisation is
# not run again), or, without it, from an inner optimisation at the mode;
# M, the constraints' correction of the inverse (NULL without constraints).
inner_inverse <- function(pack, full, gamma, inner_control, inner_hessian = NULL) {
  if (!has_random_effects(pack)) return(list(gamma = numeric()))
  if (is.null(inner_hessian)) {
    r <- inner_opt(pack, full, gamma, control = inner_control, with_derivatives = FALSE)
    inner_hessian <- r$hessian$inner
    gamma <- r$inner_opt$solution
  }
  H <- Matrix::forceSymmetric(inner_hessian, uplo = "U")
  # the pack's ordering and factor pattern hold every entry of the inner
  # Hessian: no second symbolic factorisation
  chol <- pack@chol_inner_list
  H_sel <- takahashi_davis_matrix(H, chol$perm, chol$L1)
  list(H = H, H_sel = Matrix::forceSymmetric(H_sel, uplo = "U"),
       gamma = gamma, M = constraint_correction(H, inner_control$constraints))
}
