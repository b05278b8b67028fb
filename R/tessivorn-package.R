# The package help page is "tessivorn-package": the alias "tessivorn" belongs
# to the model-fitting function tessivorn().
#' tessivorn: Laplace approximation for latent Gaussian models
#'
#' Model terms (observation densities, parameter densities and random-effect
#' densities) are described by \code{\link{density_data}()} objects, recorded
#' with automatic differentiation into packs of shards
#' (\code{\link{obs_pack}()}, \code{\link{parameter_pack}()},
#' \code{\link{random_pack}()}), combined into one pack with
#' \code{\link{combine_packs}()} and evaluated with
#' \code{\link{joint_log_dens}()} and its derivatives.
#'
#' Indices are 1-based on the R side: shards, owner threads, observation
#' units, groups and parameter positions are numbered from 1 and converted
#' before they reach the compiled library.
#'
#' @useDynLib tessivorn, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @import methods
#' @importClassesFrom Matrix dgCMatrix dsCMatrix ngCMatrix
#' @importFrom Matrix sparseMatrix forceSymmetric isSymmetric t drop0
#' @keywords internal
#' @docType package
#' @name tessivorn-package
#' @seealso \code{\link{tessivorn}()} fits mixed models from a formula.
NULL
