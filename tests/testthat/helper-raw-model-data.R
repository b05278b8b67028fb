# "density_data" objects and configuration lists built straight from their
# slots, so the compiled readers can be reached without the R front end,
# malformed inputs included.

# dgCMatrix from 1-based (i, j) positions.
raw_dgc <- function(i, j, nrow, ncol, x = rep(1, length(i))) {
  Matrix::sparseMatrix(i = as.integer(i), j = as.integer(j), x = as.numeric(x),
                       dims = c(nrow, ncol))
}

# ngCMatrix with one column per group; `groups` lists 0-based members.
raw_groups <- function(groups, nrow) {
  j <- rep(seq_along(groups), lengths(groups))
  Matrix::sparseMatrix(i = unlist(groups) + 1L, j = j, dims = c(nrow, length(groups)))
}

# Two observations, two fixed effects (observation k uses fixed effect k), no
# random effects, one hyper-parameter. Slots can be overridden by name.
raw_density_data <- function(...) {
  slots <- list(
    beta_map = raw_dgc(1:2, 1:2, 2, 2),
    gamma_map = raw_dgc(integer(0), integer(0), 0, 0),
    theta_map = raw_dgc(1, 1, 1, 1),
    ATp = raw_dgc(integer(0), integer(0), 0, 2),
    XTp = raw_dgc(1:2, 1:2, 2, 2),
    elgm_matrix = raw_dgc(integer(0), integer(0), 2, 0),
    y = c(1, 2), weights = numeric(0), precision = NULL, density = "")
  slots <- utils::modifyList(slots, list(...), keep.null = TRUE)
  do.call(methods::new, c(list("density_data"), slots))
}

# Configuration at beta = gamma = 0 and theta = 1 for the object's sizes.
raw_config <- function(dd, ...) {
  cfg <- list(beta = rep(0, nrow(dd@beta_map)), gamma = rep(0, nrow(dd@gamma_map)),
              theta = rep(1, nrow(dd@theta_map)))
  utils::modifyList(cfg, list(...), keep.null = TRUE)
}

# Message of the error raised by `expr`, or NA when there is none.
error_message <- function(expr) {
  tryCatch({ force(expr); NA_character_ }, error = conditionMessage)
}
