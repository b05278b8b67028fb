# Pairs of equivalent tessivorn and glmmTMB fits on public data sets, fitted
# once per test process, for the tests of the packages used after a fit.

ecosystem_cases <- list(
  cbpp = list(
    data = function() { e <- new.env(); utils::data(cbpp, package = "lme4", envir = e); e$cbpp },
    formula = cbind(incidence, size - incidence) ~ period + (1 | herd),
    family = stats::binomial, focal = "period"),
  sleepstudy = list(
    data = function() { e <- new.env(); utils::data(sleepstudy, package = "lme4", envir = e); e$sleepstudy },
    formula = Reaction ~ Days + (Days | Subject), family = stats::gaussian, focal = "Days"),
  salamanders = list(
    data = function() { e <- new.env(); utils::data(Salamanders, package = "glmmTMB", envir = e); e$Salamanders },
    formula = count ~ mined + cover + (1 | site), ziformula = ~ mined + cover,
    family = stats::poisson, focal = "mined"))

ecosystem_fits <- new.env()

# list(fit, peer) for a case, both fitted to the same data.
ecosystem_pair <- function(name) {
  testthat::skip_if_not_installed("glmmTMB")
  testthat::skip_if_not_installed("lme4")
  if (is.null(ecosystem_fits[[name]])) {
    case <- ecosystem_cases[[name]]
    d <- case$data()
    zi <- case$ziformula %||% ~ 0
    fit_args <- list(case$formula, data = d, family = case$family)
    if (!is.null(case$ziformula)) fit_args$ziformula <- case$ziformula
    fit <- suppressMessages(do.call(tessivorn, fit_args))
    peer <- glmmTMB::glmmTMB(case$formula, data = d, family = case$family, ziformula = zi)
    ecosystem_fits[[name]] <- list(fit = fit, peer = peer, focal = case$focal, data = d)
  }
  ecosystem_fits[[name]]
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The numbers an extractor gives, without names or attributes.
as_numbers <- function(x) {
  if (is.data.frame(x)) x <- unlist(x[vapply(x, is.numeric, TRUE)], use.names = FALSE)
  as.numeric(unlist(x, use.names = FALSE))
}

# FALSE when a package installs but fails on a glm fit (marginaleffects 1.0.0
# calls base R's %||%, which R before 4.4 does not have).
package_runs <- function(pkg) {
  probe <- switch(pkg,
    marginaleffects = function(m) marginaleffects::avg_predictions(m),
    function(m) TRUE)
  m <- stats::glm(y ~ x, data = data.frame(x = 1:10, y = c(0, 1, 0, 0, 1, 1, 0, 1, 1, 1)),
                  family = stats::binomial)
  !inherits(try(probe(m), silent = TRUE), "try-error")
}
