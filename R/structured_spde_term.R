# The spde() formula term: its help page and its stub (tessivorn() reads it
# from the formula and builds the term with re_term_spde()).

#' Matern fields on a mesh: the spde() term
#'
#' A spatially (or temporally) continuous Gaussian random field with
#' Matern covariance, written as a term of a \code{\link{tessivorn}()}
#' formula, e.g. \code{y ~ depth + spde(x, y, mesh = m)}. The field is
#' represented on the nodes of a triangulated mesh made by
#' \code{fmesher::fm_mesh_2d()} (or an interval mesh of
#' \code{fmesher::fm_mesh_1d()} for a continuous-time trend) by the
#' stochastic partial differential equation approach, as in R-INLA and
#' sdmTMB: the field's values at the mesh nodes are the random effects,
#' with precision \deqn{Q = \tau^2 (\kappa^4 C + 2 \kappa^2 G_1 + G_1
#' C^{-1} G_1)}{Q = tau^2 (kappa^4 C + 2 kappa^2 G1 + G1 C^-1 G1)} from
#' the mesh's lumped mass matrix \eqn{C} and stiffness matrix \eqn{G_1}
#' (\code{fmesher::fm_fem()}), and an observation at a location takes the
#' field interpolated linearly between the nodes of its triangle (the
#' projection matrix of \code{fmesher::fm_basis()}). The smoothness is
#' \eqn{\nu = 1} in two dimensions and \eqn{\nu = 3/2} on a line.
#'
#' The field is described by its marginal standard deviation \eqn{\sigma}
#' (the term's standard deviation in \code{VarCorr()}, estimated as
#' \eqn{\log \sigma}{log sigma}) and its practical range \eqn{\rho =
#' \sqrt{8 \nu} / \kappa}{rho = sqrt(8 nu) / kappa}, the distance at which
#' the correlation has fallen to about 0.13 (estimated as
#' \eqn{\log \kappa}{log kappa}, the hyper-parameter
#' \code{"<term>.logkappa"}); \eqn{\sigma^2 = 1 / (4 \pi \kappa^2
#' \tau^2)}{sigma^2 = 1 / (4 pi kappa^2 tau^2)} in two dimensions and
#' \eqn{1 / (4 \kappa^3 \tau^2)}{1 / (4 kappa^3 tau^2)} on a line.
#' \code{VarCorr()} and \code{summary()} show the range next to
#' \eqn{\sigma}; \code{confint(fit, sd_scale = "natural")} gives intervals
#' for \eqn{\sigma} and the range. \code{ranef()} gives the field at the
#' mesh nodes (one column per time step for space-time fields) with
#' conditional standard deviations; \code{predict(fit, newdata)} projects
#' the field onto the coordinates of \code{newdata} through the same mesh.
#' The range is kept between \eqn{10^{-3}} and \eqn{10^3} times the
#' extent of the mesh.
#'
#' With \code{time}, the field has one copy per time step: independent
#' copies (\code{time_structure = "iid"}) or a stationary AR(1) in time
#' (\code{"ar1"}, the default; precision \eqn{Q_{ar1} \otimes Q}{Q_ar1 (x)
#' Q}, each time's field with marginal standard deviation \eqn{\sigma}),
#' as sdmTMB's \code{spatiotemporal = "iid"} and \code{"ar1"}. The
#' correlation \eqn{\rho_t}{rho_t} between consecutive steps is estimated
#' as in \code{ar1()} (hyper-parameter \code{"<term>.rhopar"}) and shown by
#' \code{VarCorr()}; it is kept within \eqn{|\rho_t| \le 0.99995}{|rho_t|
#' <= 0.99995}, where consecutive fields still differ by 1\% of
#' \eqn{\sigma}{sigma} (a field that does not change in time ends at that
#' bound). Time steps are the levels of a factor, or every whole
#' number from the first time to the last (steps without observations are
#' part of the field). A spatial field and a space-time field can be used
#' together: \code{spde(x, y, mesh = m) + spde(x, y, mesh = m, time = year)}.
#'
#' Penalised-complexity priors (Fuglstad et al. 2019) as in R-INLA's
#' \code{inla.spde2.pcmatern()} and sdmTMB's \code{pc_matern()} are given
#' through the \code{priors} argument of \code{tessivorn()}:
#' \code{range(<term>) ~ pc_prior(rho0, p)} for \eqn{P(\rho < \rho_0) = p}
#' and \code{sd(<term>) ~ pc_prior(sigma0, p)} for \eqn{P(\sigma >
#' \sigma_0) = p}, with \code{<term>} the term as written in the formula
#' (or as a string). Without priors the fit is maximum likelihood.
#'
#' Locations outside the mesh, coordinates that are missing (with
#' \code{na.action = na.pass}) and meshes that fmesher did not make are
#' errors. The term needs the fmesher package.
#'
#' @param x the coordinates: the first coordinate with \code{y} the second,
#'   a two-column matrix (\code{cbind(x, y)}), or for a 1-D mesh a single
#'   coordinate (e.g. time).
#' @param y the second coordinate, or left out.
#' @param mesh a mesh made by \code{fmesher::fm_mesh_2d()} or
#'   \code{fmesher::fm_mesh_1d()}; it may also be the second argument when
#'   the coordinates are one matrix: \code{spde(cbind(x, y), m)}.
#' @param time optional time of each observation: whole numbers, dates or
#'   a factor whose levels are consecutive steps.
#' @param time_structure \code{"ar1"} or \code{"iid"}: how the fields of
#'   the time steps are related.
#' @return This function signals an error: it is only meaningful inside a
#'   \code{tessivorn()} formula.
#' @references Lindgren, F., Rue, H. and Lindstrom, J. (2011) An explicit
#'   link between Gaussian fields and Gaussian Markov random fields: the
#'   stochastic partial differential equation approach. \emph{JRSS B} 73,
#'   423-498. Fuglstad, G.-A., Simpson, D., Lindgren, F. and Rue, H. (2019)
#'   Constructing priors that penalize the complexity of Gaussian random
#'   fields. \emph{JASA} 114, 445-452.
#' @examples
#' \donttest{
#' if (requireNamespace("fmesher", quietly = TRUE)) {
#'   set.seed(1)
#'   d <- data.frame(x = runif(200), y = runif(200))
#'   d$z <- rnorm(200, sin(3 * d$x) + cos(3 * d$y), 0.3)
#'   m <- fmesher::fm_mesh_2d(cbind(d$x, d$y), max.edge = c(0.1, 0.3), cutoff = 0.03)
#'   fit <- tessivorn(z ~ 1 + spde(x, y, mesh = m), data = d)
#'   VarCorr(fit)
#'   confint(fit, sd_scale = "natural")
#'   predict(fit, newdata = data.frame(x = 0.5, y = 0.5))
#' }
#' }
#' @export
spde <- function(x, y = NULL, mesh, time = NULL, time_structure = c("ar1", "iid")) {
  formula_only("spde")
}
