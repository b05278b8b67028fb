# Printing of "density_data" objects. Objects made with new() may hold
# anything, so every part is read defensively.

dd_dim <- function(m, k) {
  d <- tryCatch(dim(m), error = function(e) NULL)
  if (length(d) == 2L) as.integer(d[k]) else NA_integer_
}

describe_precision <- function(precision) {
  if (is.null(precision)) return("none")
  if (is.numeric(precision))
    return(sprintf("independent, %d relative precisions", length(precision)))
  if (is.list(precision) && !is.null(precision$Q)) {
    extra <- c(if (!is.null(precision$rank)) sprintf("rank %s", format(precision$rank)),
               if (!is.null(precision$log_det))
                 sprintf("log_det %s", format(precision$log_det, digits = 6)))
    return(sprintf("sparse Q %d x %d%s", dd_dim(precision$Q, 1L), dd_dim(precision$Q, 2L),
                   if (length(extra)) paste0(" (", paste(extra, collapse = ", "), ")") else ""))
  }
  sprintf("unrecognised (%s)", describe_value(precision))
}

#' @describeIn density_data-class Summary of the term: density, observations,
#'   parameter blocks, designs and precision.
#' @param object a \code{"density_data"} object.
#' @export
setMethod("show", "density_data", function(object) {
  density <- if (length(object@density) && !is.na(object@density[1L]))
    object@density[1L] else "random effects / none"
  n_strata <- dd_dim(object@elgm_matrix, 2L)
  cat(sprintf("<density_data: %s>\n", density))
  cat(sprintf("  observations: %d%s\n", length(object@y),
              if (isTRUE(n_strata > 0L)) sprintf(" in %d strata", n_strata) else ""))
  cat(sprintf("  parameters:   n_beta %d, n_gamma %d, n_theta %d\n",
              dd_dim(object@beta_map, 1L), dd_dim(object@gamma_map, 1L),
              dd_dim(object@theta_map, 1L)))
  cat(sprintf("  designs:      X with %d columns, A with %d columns\n",
              dd_dim(object@XTp, 1L), dd_dim(object@ATp, 1L)))
  cat(sprintf("  precision:    %s\n", describe_precision(object@precision)))
  invisible(object)
})
