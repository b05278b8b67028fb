# Dirichlet-multinomial models: the category probabilities are the softmax
# of one linear predictor per category, the first category being the
# reference (predictor 0). Every fixed effect and random-effect term is
# repeated for each other category; the data are laid out long, row
# (i, k) of the model frame row i and category k at (i - 1) * K + k.

# Long fixed design of a Dirichlet-multinomial model: row (i, k) holds x_i
# in the block of category k >= 2; coefficients ordered by category.
category_design <- function(X, categories) {
  K <- length(categories)
  E <- rbind(0, diag(K - 1L))
  long <- Matrix::kronecker(Matrix::Matrix(X, sparse = TRUE), Matrix::Matrix(E, sparse = TRUE))
  p <- ncol(X)
  # kronecker orders columns (j, k); reorder to (k, j)
  order_kj <- as.vector(t(matrix(seq_len(p * (K - 1L)), K - 1L, p)))
  long <- long[, order(order_kj), drop = FALSE]
  colnames(long) <- paste0(rep(categories[-1L], each = p), ":", rep(colnames(X), K - 1L))
  long
}

# A term of a Dirichlet-multinomial model repeated for each non-reference
# category: the rows of the long layout (row i, category k) are at
# (i - 1) * K + k.
category_term <- function(term, k, n_categories, category) {
  unit <- Matrix::sparseMatrix(i = k, j = 1L, x = 1, dims = c(n_categories, 1L))
  effects <- term$effects
  effects$term <- paste0(category, ":", effects$term)
  new_re_term(label = sprintf("%s [%s]", term$label, category), grpvar = term$grpvar,
              Z = Matrix::kronecker(term$Z, unit), precision = term$precision,
              sd_names = paste0(category, ":", term$sd_names), sd_index = term$sd_index,
              expand = term$expand, effects = effects, constraints = term$constraints,
              structure = if (!is.null(term$structure)) utils::modifyList(term$structure, list(
                hyper_names = paste0(category, ":", term$structure$hyper_names))))
}

# The scaled design (X, M with beta = M b) and the terms of a model, repeated
# for each non-reference category; the long design stays sparse (each row
# holds one category's block).
category_model <- function(design, categories) {
  K <- length(categories)
  X <- category_design(design$X, categories)
  M <- kronecker(diag(K - 1L), design$M)
  dimnames(M) <- list(colnames(X), colnames(X))
  terms <- unlist(lapply(design$terms, function(t) lapply(seq_len(K - 1L) + 1L, function(k)
    category_term(t, k, K, categories[k]))), recursive = FALSE)
  names(terms) <- vapply(terms, `[[`, "", "label")
  list(X = X, M = M, terms = terms)
}
