# The long help page that walks through tessivorn's formula front end.

#' A guide to fitting models with tessivorn
#'
#' A walk through three models fitted with \code{\link{tessivorn}()}: a
#' binomial generalised linear mixed model, a smooth trend with a
#' first-order random walk, and a spatial model with an intrinsic
#' conditional autoregression (ICAR) on a grid. The examples below run all
#' three.
#'
#' @section A binomial GLMM:
#' The data are like lme4's \code{cbpp}: for each herd and period the
#' number of cattle with new cases (\code{incidence}) out of the herd's
#' \code{size}. The response is \code{cbind(successes, failures)}, the
#' random intercepts of the herds are \code{(1 | herd)}:
#' \preformatted{fit <- tessivorn(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                  data = cbpp, family = binomial)}
#' \code{summary(fit)} prints the fixed effects with standard errors and
#' the standard deviation of the herd effects; \code{logLik(fit)} is the
#' complete Laplace log likelihood (the same as \code{glmer()}'s), so
#' \code{AIC()}, \code{BIC()} and \code{\link[=anova.tessivorn]{anova}()}
#' of nested fits (likelihood-ratio tests) compare models.
#' \code{\link[=ranef.tessivorn]{ranef}()} gives the conditional modes with
#' their conditional standard deviations and \code{plot(ranef(fit))} draws
#' them as a caterpillar plot. \code{\link[=predict.tessivorn]{predict}()}
#' gives linear predictors or probabilities, with or without the random
#' effects and for new data; \code{fitted()} and \code{residuals()} (raw or
#' Pearson) work on the fit's data; \code{\link[=simulate.tessivorn]{simulate}()}
#' draws new responses, for example for a parametric bootstrap. With the
#' sandwich package installed, \code{sandwich::vcovCL(fit, cluster =
#' cbpp$herd)} gives cluster-robust standard errors of the fixed effects
#' (see \code{\link{tessivorn-sandwich}} for the scores it uses).
#'
#' @section A random-walk trend:
#' \code{rw1(time)} adds a first-order random walk over the distinct values
#' of \code{time}; its effects sum to zero, so the intercept is the level
#' of the trend. The fitted curve is the intercept plus the walk's effects
#' (\code{ranef()}), with intervals from their conditional standard
#' deviations (given the fixed effects). \code{rw2()} gives a smoother
#' trend (add \code{time} as a fixed effect: its linear part is not in the
#' walk).
#'
#' @section A spatial ICAR model:
#' \code{icar(region, graph)} takes a symmetric 0/1 adjacency matrix (or a
#' neighbour list) whose dimnames name the regions; the effects of
#' neighbouring regions are alike and sum to zero over each connected part
#' of the graph. On a regular grid the effects can be mapped with
#' \code{\link[graphics]{image}()}.
#'
#' @section Further reading:
#' \code{\link{tessivorn}()} lists the families and random-effect terms;
#' \code{\link{structured_terms}} describes \code{rw1()}, \code{rw2()},
#' \code{icar()} and \code{gmrf()}; \code{\link{model_pack}()} gives the
#' low-level pack of a fit for \code{\link{inner_opt}()}.
#'
#' @examples
#' \donttest{
#' ## A binomial GLMM on data like lme4's cbpp
#' set.seed(1)
#' cbpp_like <- expand.grid(period = factor(1:4), herd = factor(1:15))
#' cbpp_like$size <- rpois(nrow(cbpp_like), 15) + 2
#' herd_effect <- rnorm(15, sd = 0.6)
#' risk <- plogis(-1.4 - c(0, 1, 1.2, 1.6)[cbpp_like$period] + herd_effect[cbpp_like$herd])
#' cbpp_like$incidence <- rbinom(nrow(cbpp_like), cbpp_like$size, risk)
#' fit <- tessivorn(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                  data = cbpp_like, family = binomial)
#' summary(fit)
#' plot(ranef(fit))
#' head(predict(fit, type = "response"))
#' fit0 <- update(fit, . ~ . - period)
#' anova(fit0, fit)
#' if (requireNamespace("sandwich", quietly = TRUE))
#'   sqrt(diag(sandwich::vcovCL(fit, cluster = cbpp_like$herd)))
#'
#' ## The same model on lme4's cbpp, when lme4 is installed
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   data(cbpp, package = "lme4")
#'   fit_cbpp <- tessivorn(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                         data = cbpp, family = binomial)
#'   print(fixef(fit_cbpp))
#' }
#'
#' ## A random-walk trend of counts over 40 weeks
#' set.seed(2)
#' weeks <- data.frame(week = rep(1:40, each = 3))
#' weeks$count <- rpois(nrow(weeks), exp(1.5 + sin(weeks$week / 6)))
#' trend <- tessivorn(count ~ 1 + rw1(week), data = weeks, family = poisson)
#' walk <- as.data.frame(ranef(trend))
#' curve <- fixef(trend)[["(Intercept)"]] + walk$condval
#' week <- as.numeric(walk$grp)
#' plot(count ~ week, data = weeks, col = "grey50", main = "rw1 trend")
#' polygon(c(week, rev(week)),
#'         exp(c(curve - 1.96 * walk$condsd, rev(curve + 1.96 * walk$condsd))),
#'         col = "#0000FF30", border = NA)
#' lines(week, exp(curve), lwd = 2)
#'
#' ## A spatial ICAR model on a 6 x 6 grid
#' side <- 6
#' cells <- expand.grid(row = 1:side, col = 1:side)
#' region <- paste0("r", cells$row, "c", cells$col)
#' # rook neighbours: cells one step apart in a row or a column
#' adjacency <- 1 * (as.matrix(dist(cells, method = "manhattan")) == 1)
#' dimnames(adjacency) <- list(region, region)
#' set.seed(3)
#' smooth <- sin(cells$row / 2) + cos(cells$col / 3)
#' spatial <- data.frame(region = rep(region, each = 4))
#' spatial$cases <- rpois(nrow(spatial), exp(1 + smooth[match(spatial$region, region)]))
#' map_fit <- tessivorn(cases ~ 1 + icar(region, graph = adjacency),
#'                      data = spatial, family = poisson)
#' effects <- as.data.frame(ranef(map_fit))
#' map <- matrix(effects$condval[match(region, effects$grp)], side, side)
#' image(1:side, 1:side, map, xlab = "row", ylab = "column",
#'       main = "ICAR effects (conditional modes)")
#' }
#' @name tessivorn-guide
NULL
