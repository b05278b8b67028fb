# S4 classes shared by the R front end and the compiled library.

#' Model data of one term
#'
#' Objects of class \code{"density_data"} hold what one model term needs:
#' the maps from design columns and density hyper-parameters to the global
#' parameter vector (\code{beta}, \code{gamma}, \code{theta}), the transposed
#' designs, the strata, responses, weights, random-effect precision and the
#' density name. Create them with \code{\link{density_data}()}.
#'
#' @slot beta_map,gamma_map,theta_map \code{dgCMatrix} maps (one nonzero per column).
#' @slot ATp,XTp transposed random- and fixed-effect designs (\code{dgCMatrix}).
#' @slot elgm_matrix observations by strata (\code{dgCMatrix}); no columns = no strata.
#' @slot y,weights responses and weights (integer or double).
#' @slot precision \code{NULL}, a numeric vector, or \code{list(Q, log_det, rank)}.
#' @slot density the density name.
#' @name density_data-class
#' @exportClass density_data
setClass("density_data",
         representation(beta_map = "dgCMatrix", gamma_map = "dgCMatrix",
                        theta_map = "dgCMatrix", ATp = "dgCMatrix",
                        XTp = "dgCMatrix", elgm_matrix = "dgCMatrix",
                        y = "numeric", weights = "numeric",
                        precision = "ANY", density = "character"))

#' Packs prepared for the Laplace approximation
#'
#' An \code{"ad_pack"} object bundles a pack handle (\code{"ad_pack_ptr"})
#' with the Hessian templates and maps, the block sizes and the symbolic
#' Cholesky pattern computed by \code{\link{hessian_map}()}. Create it with
#' \code{\link{ad_pack}()}.
#'
#' @slot ptr the pack handle.
#' @slot group_sparsity per-shard sparsity patterns.
#' @slot outer,inner Hessian templates (cell ids as values).
#' @slot map_outer,map_inner maps from shard Hessian entries to template cells.
#' @slot sizes named vector of block lengths \code{beta}, \code{gamma}, \code{theta}.
#' @slot chol_inner_list symbolic Cholesky pattern of the inner Hessian.
#' @name ad_pack-class
#' @exportClass ad_pack
setClass("ad_pack",
         representation(ptr = "ANY", group_sparsity = "list", outer = "ANY",
                        inner = "ANY", map_outer = "list", map_inner = "list",
                        sizes = "numeric", chol_inner_list = "list"))
