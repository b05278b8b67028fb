# Formula terms for structured random effects. The functions only exist for
# their help page and for completion: tessivorn() reads them from the formula
# and builds the term with re_term_<name>().

#' Structured random-effect terms of tessivorn() formulas
#'
#' Random effects with a structured (sparse) precision, written as terms of
#' a \code{tessivorn()} formula, e.g.
#' \code{y ~ x + year + rw2(year) + icar(district, graph = adj)}. The first
#' argument is taken from the data (one value per observation); the others
#' are evaluated in the environment of the formula. Each term has one
#' standard deviation \code{sd}. These functions cannot be called on their
#' own.
#'
#' The intrinsic terms (\code{rw1}, \code{rw2}, \code{icar}, and \code{gmrf}
#' with a singular \code{Q}) have a structure matrix \eqn{Q_0} whose null
#' space is not identified together with the fixed effects. Their effects
#' are constrained exactly to the range of \eqn{Q_0},
#' \eqn{u \sim N(0, sd^2 Q_0^+)}: the effects keep \eqn{Q_0} as their
#' sparse precision, and the linear constraints that remove its null space
#' (sums to zero, for \code{rw2} also the trend) are imposed exactly in the
#' inner optimisation, by conditioning on the sparse factor of the inner
#' Hessian; the normalising constant is that of \eqn{Q_0}'s nonzero
#' eigenvalues. Nodes without observations (times to forecast, an island of
#' regions without data) are handled exactly. With
#' \code{tessivorn_control(constraints = "basis")} the effects are instead
#' written as \eqn{u = V z} with an orthonormal multiresolution basis
#' \eqn{V} of that range (a denser precision, the same likelihood).
#'
#' \describe{
#'   \item{\code{rw1(time)}}{First-order random walk. The nodes are the
#'     levels of a factor (in level order, unit spacing, unused levels
#'     included) or the sorted distinct values of a numeric variable or of
#'     dates. For numeric positions the increment between neighbouring nodes
#'     has variance \eqn{sd^2 h} for a spacing \eqn{h} (a Wiener process:
#'     \code{sd} is per unit of the position: days for dates, seconds for
#'     date-times). Integer positions with gaps thus give the unit-step walk
#'     on every integer with the missing ones integrated out, except that
#'     the effects sum to zero over the nodes present.}
#'   \item{\code{rw2(time)}}{Second-order random walk on the same nodes:
#'     consecutive slopes \eqn{(u_{j+1} - u_j) / h_j} differ by a normal
#'     increment of variance \eqn{sd^2 (h_j + h_{j+1}) / 2}, which is the
#'     usual second-difference walk for unit spacing. The effects are
#'     orthogonal to the constant and to the positions (the factor level
#'     numbers for a factor): the intercept and the linear trend belong to
#'     the fixed effects, so add the time variable itself to the formula.}
#'   \item{\code{icar(region, graph)}}{Intrinsic conditional autoregression
#'     on a neighbourhood graph: \eqn{Q_0} is the graph Laplacian. The graph
#'     is a symmetric 0/1 adjacency matrix (base or sparse, zero diagonal)
#'     or a neighbour list (element \eqn{i} the neighbour numbers of node
#'     \eqn{i}, a single 0 for none, as in spdep's \code{"nb"} objects).
#'     \code{region} is matched to the node names (dimnames of the matrix;
#'     \code{attr(graph, "region.id")} or the names of the list) when the
#'     graph has them, otherwise it gives node numbers, or is a factor with
#'     one level per node. The effects sum to zero within each connected
#'     component; a region without neighbours gets an independent
#'     \eqn{N(0, sd^2)} effect.}
#'   \item{\code{gmrf(index, Q, rank = NULL, constr = NULL)}}{A Gaussian
#'     Markov random field with the given symmetric precision \code{Q}
#'     (times \eqn{1/sd^2}), nodes matched like \code{icar}'s regions.
#'     Without \code{rank}, or with \code{rank = ncol(Q)}, \code{Q} must be
#'     positive definite and is used as it is. A smaller \code{rank}
#'     declares an intrinsic \code{Q}: its rank is checked and the effects
#'     are constrained to the range of \code{Q} (orthogonal to its null
#'     space), found densely, so singular \code{Q} are limited to 2000
#'     nodes. \code{constr = list(A = A)} adds the linear constraints
#'     \eqn{A u = 0} (one row of \code{A} per constraint, one column per
#'     node; \code{e}, the right-hand side, may be given and must be 0): the
#'     effects have the conditional distribution given \eqn{A u = 0}.}
#' }
#'
#' \code{rw1}, \code{rw2} and \code{icar} take \code{scale.model = TRUE} to
#' scale the structure matrix to generalised variance 1 (the geometric mean
#' of the diagonal of \eqn{Q_0^+} is 1; for \code{icar} in each connected
#' component, as \code{bym2} does), so that \code{sd} is the typical
#' marginal standard deviation of the effects whatever the number of nodes,
#' their spacing or the graph. \code{rw1} and \code{rw2} on numeric
#' positions or dates take \code{values}, more nodes of the same kind as
#' \code{time} (times to forecast, or unobserved times in between): the
#' nodes are then the sorted distinct values of \code{time} and
#' \code{values} together, the constraints hold over all of them, and
#' \code{ranef()} and \code{predict()} report the effects of the nodes
#' without data as well.
#'
#' Terms with hyper-parameters beyond the standard deviation:
#' \describe{
#'   \item{\code{ar1(time)}, \code{ar1(time | g)}}{Stationary first-order
#'     autoregressive series with marginal standard deviation \code{sd} and
#'     correlation \eqn{\rho}{rho} between consecutive times, estimated as
#'     \eqn{t} with \eqn{\rho = t / \sqrt{1 + t^2}}{rho = t / sqrt(1 + t^2)}
#'     (glmmTMB's \code{ar1()} parameterisation). \code{time} is whole
#'     numbers (or dates) or a factor whose levels are consecutive steps.
#'     With \code{| g}, every level of \code{g} has its own independent
#'     series with the same \code{sd} and \eqn{\rho}{rho}. The effects are
#'     the distinct times observed in each series (observations at the same
#'     time share one); times missing between them are integrated out
#'     exactly: effects \eqn{h} steps apart have correlation
#'     \eqn{\rho^h}{rho^h}. At least one series needs two time points.
#'     \code{ranef()} gives one row per level of \code{g} and one column
#'     per time.}
#'   \item{\code{bym2(region, graph)}}{The BYM2 model: region effects
#'     \eqn{b = sd (\sqrt{1 - \phi} v + \sqrt{\phi} u)}{b = sd (sqrt(1 - phi) v
#'     + sqrt(phi) u)} with independent \eqn{v \sim N(0, 1)}{v ~ N(0, 1)} and
#'     \eqn{u} the \code{icar} effects on \code{graph} (same input and
#'     constraints) scaled so that the geometric mean of their marginal
#'     variances is 1 in every connected component; a region without
#'     neighbours has \eqn{u \sim N(0, 1)}{u ~ N(0, 1)}. The mixing
#'     proportion \eqn{\phi \in (0, 1)}{phi in (0, 1)} is estimated on the
#'     logit scale, within [-12, 12] (beyond, the approximation loses its
#'     digits; an estimate at the bound means that the data put \eqn{\phi}
#'     at 0 or 1). The latent effects are \eqn{b} and \eqn{u}, so the
#'     precision stays sparse. \code{ranef()} gives the
#'     total effect \eqn{b} (column \code{bym2(region)}) and the scaled
#'     structured effect \eqn{u} (column \code{bym2(region):structured});
#'     the share of \eqn{u} in \eqn{b} is \eqn{sd \sqrt{\phi} u}{sd sqrt(phi) u}.}
#' }
#' Values of the first argument that are \code{NA} or not nodes of the graph
#' or precision are errors.
#'
#' @param time a numeric variable, dates, or a factor with levels in time
#'   order; for \code{ar1()} optionally \code{time | g}.
#' @param region,index the node of each observation: node names, node
#'   numbers or a factor with one level per node.
#' @param graph a symmetric 0/1 adjacency matrix or a neighbour list.
#' @param Q a symmetric positive (semi-)definite precision matrix.
#' @param rank the rank of \code{Q} when it is singular.
#' @param scale.model scale the structure to generalised variance 1.
#' @param values further nodes of a random walk (numeric or dates, like
#'   \code{time}).
#' @param constr \code{list(A = , e = 0)}: linear constraints
#'   \eqn{A u = e} on the effects of \code{gmrf()}.
#' @return These functions signal an error: they are only meaningful inside
#'   a \code{tessivorn()} formula.
#' @examples
#' # in a formula: y ~ year + rw2(year, values = 2001:2030) +
#' #   icar(district, graph = adjacency, scale.model = TRUE)
#' try(rw1(1:5))
#' @name structured_terms
NULL

formula_only <- function(fun) {
  stop(sprintf("%s() is a term for tessivorn() formulas", fun), call. = FALSE)
}

#' @rdname structured_terms
#' @export
rw1 <- function(time, scale.model = FALSE, values = NULL) formula_only("rw1")

#' @rdname structured_terms
#' @export
rw2 <- function(time, scale.model = FALSE, values = NULL) formula_only("rw2")

#' @rdname structured_terms
#' @export
icar <- function(region, graph, scale.model = FALSE) formula_only("icar")

#' @rdname structured_terms
#' @export
gmrf <- function(index, Q, rank = NULL, constr = NULL) formula_only("gmrf")

#' @rdname structured_terms
#' @export
ar1 <- function(time) formula_only("ar1")

#' @rdname structured_terms
#' @export
bym2 <- function(region, graph) formula_only("bym2")
