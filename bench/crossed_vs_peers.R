# Crossed random effects on public data, side by side with the peers in one
# process (the two sides alternate, medians and ratios tessivorn / peer):
#   VerbAgg: binomial, 7,584 responses, (1 | id) + (1 | item), against glmmTMB
#     (whole fit; one Laplace value + gradient against glmmTMB's fn + gr);
#   InstEval: Gaussian ML, 73,421 ratings, y ~ service + (1 | s) + (1 | d),
#     against glmmTMB and lmer(REML = FALSE) (whole fit); then one Laplace
#     value + gradient at the estimate with the inner Hessian factorised on
#     supernodal blocks and column by column (control$inner$factor); with
#     "columns", also a whole fit with the column factor.
# Each fit also prints how long the outer search took and what followed it.
# Usage: Rscript bench/crossed_vs_peers.R [verbagg] [insteval] [columns] [threads=2]
suppressPackageStartupMessages(library(tessivorn))
args <- commandArgs(TRUE)
which_models <- intersect(args, c("verbagg", "insteval"))
if (!length(which_models)) which_models <- c("verbagg", "insteval")
threads_arg <- grep("^threads=", args, value = TRUE)
threads <- if (length(threads_arg)) as.integer(sub("threads=", "", threads_arg)) else 2L
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
if (!have("lme4")) stop("the data sets come from lme4")
cat(sprintf("load: %s\n", trimws(system("uptime", intern = TRUE))))

elapsed <- function(expr) system.time(expr)[["elapsed"]]
# Fits alternate between the sides, `rounds` times; the median of each.
alternate <- function(sides, rounds) {
  times <- matrix(NA_real_, rounds, length(sides), dimnames = list(NULL, names(sides)))
  fits <- list()
  for (r in seq_len(rounds))
    for (s in names(sides)) times[r, s] <- elapsed(fits[[s]] <- sides[[s]]())
  list(time = apply(times, 2, stats::median), fits = fits)
}
report_fit <- function(label, res, ll) {
  ours <- res$fits$tessivorn
  # the last fit's own split: before the search (packs, first evaluation),
  # the search, after it (covariance, estimates)
  s <- ours$optimizer$seconds
  cat(sprintf("%s tessivorn(): %.2f s (last fit: before the search %.2f s, search %.2f s, after it %.2f s = %.0f%% of these)\n",
              label, res$time[["tessivorn"]], s[["setup"]], s[["search"]], s[["after"]],
              100 * s[["after"]] / sum(s)))
  for (peer in setdiff(names(res$fits), "tessivorn"))
    cat(sprintf("%s %s: %.2f s; ratio %.2f; log lik difference %.2e\n", label, peer,
                res$time[[peer]], res$time[["tessivorn"]] / res$time[[peer]],
                as.numeric(logLik(ours)) - ll[[peer]]))
}

if ("verbagg" %in% which_models) {
  data(VerbAgg, package = "lme4")
  form <- r2 ~ Anger + Gender + btype + situ + (1 | id) + (1 | item)
  control <- tessivorn_control(threads = threads)
  sides <- list(tessivorn = function() tessivorn(form, data = VerbAgg, family = binomial,
                                                 control = control))
  if (have("glmmTMB"))
    sides$glmmTMB <- function() glmmTMB::glmmTMB(form, data = VerbAgg, family = binomial)
  res <- alternate(sides, rounds = 3L)
  ll <- lapply(res$fits, function(f) as.numeric(logLik(f)))
  report_fit("VerbAgg", res, ll)

  # one Laplace value + gradient at the estimate, from a warm start
  fit <- res$fits$tessivorn
  md <- fit$model_data
  pack <- tessivorn:::build_model_pack(md, threads)
  par <- fit$par
  ours <- function() laplace_log_lik(pack, par, fit$gamma)
  rounds <- if (have("glmmTMB")) {
    obj <- res$fits$glmmTMB$obj
    peer_par <- obj$env$last.par.best[-obj$env$random]
    peer <- function() { obj$fn(peer_par); obj$gr(peer_par) }
    replicate(21, c(tessivorn = elapsed(ours()), glmmTMB = elapsed(peer())))
  } else {
    rbind(tessivorn = replicate(21, elapsed(ours())))
  }
  med <- apply(rounds, 1, stats::median)
  cat(sprintf("VerbAgg value + gradient: tessivorn %.4f s (%d threads)", med[["tessivorn"]],
              threads))
  if (have("glmmTMB"))
    cat(sprintf(", glmmTMB fn + gr %.4f s; ratio %.2f", med[["glmmTMB"]],
                med[["tessivorn"]] / med[["glmmTMB"]]))
  cat("\n")
}

if ("insteval" %in% which_models) {
  data(InstEval, package = "lme4")
  form <- y ~ service + (1 | s) + (1 | d)
  control <- tessivorn_control(threads = threads)
  sides <- list(tessivorn = function() tessivorn(form, data = InstEval, family = gaussian,
                                                 control = control),
                lmer = function() lme4::lmer(form, data = InstEval, REML = FALSE))
  if (have("glmmTMB"))
    sides$glmmTMB <- function() glmmTMB::glmmTMB(form, data = InstEval, family = gaussian)
  if ("columns" %in% args)
    sides$`tessivorn (columns)` <- function()
      tessivorn(form, data = InstEval, family = gaussian,
                control = tessivorn_control(threads = threads, inner = list(factor = "columns")))
  res <- alternate(sides, rounds = 1L)
  ll <- lapply(res$fits, function(f) as.numeric(logLik(f)))
  report_fit("InstEval", res, ll)

  # one value + gradient at the estimate, from the mode, by either factor
  fit <- res$fits$tessivorn
  pack <- tessivorn:::build_model_pack(fit$model_data, threads)
  by_factor <- function(kernel) function()
    laplace_log_lik(pack, fit$par, fit$gamma, control = list(factor = kernel))
  kernels <- c(supernodal = "supernodal", columns = "columns")
  rounds <- replicate(5, vapply(kernels, function(k) elapsed(by_factor(k)()), numeric(1)))
  med <- apply(rounds, 1, stats::median)
  same <- by_factor("supernodal")() - by_factor("columns")()
  cat(sprintf("InstEval value + gradient: supernodal factor %.3f s, column factor %.3f s; ratio %.2f; log lik difference %.2e\n",
              med[["supernodal"]], med[["columns"]], med[["supernodal"]] / med[["columns"]],
              as.numeric(same)))
}
cat(sprintf("load: %s\n", trimws(system("uptime", intern = TRUE))))
