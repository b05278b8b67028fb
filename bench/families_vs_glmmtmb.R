# Whole-fit time of tessivorn() against glmmTMB() for the families with a
# dispersion or a parameter of their own (and the links and truncations
# beyond the GLM families, and nbinom2 with prior weights): one
# covariate, a random intercept per group, 20,000 observations in 1,000
# groups; and a zero-inflated nbinom2 with nested groups (100 schools, 2,000
# classes) and zero-inflation ~ x. The two fits alternate within each
# round; medians, the ratio tessivorn / glmmTMB and the difference of the
# log likelihoods are printed with the load average. (glmmTMB 1.1.5 has
# no lognormal family: that row then fits it alone.)
# Usage: Rscript bench/families_vs_glmmtmb.R [rounds = 3] [family ...]
suppressPackageStartupMessages(library(tessivorn))
if (!requireNamespace("glmmTMB", quietly = TRUE)) stop("the benchmark needs glmmTMB")
`%||%` <- function(a, b) if (is.null(a)) b else a
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 3L
load_average <- function() paste(scan("/proc/loadavg", what = "", n = 3L, quiet = TRUE),
                                 collapse = " ")

n_obs <- 20000L
n_groups <- 1000L
set.seed(20)
base <- data.frame(x = rnorm(n_obs), g = factor(rep(seq_len(n_groups), length.out = n_obs)),
                   school = factor(rep(1:100, length.out = n_obs)),
                   class = factor(rep(1:2000, length.out = n_obs)))
eta <- 0.3 + 0.4 * base$x + rnorm(n_groups, sd = 0.5)[base$g]
mu <- exp(eta)
p <- plogis(eta - 0.3)

# family name -> response, our family, glmmTMB's family, extra arguments
cases <- list(
  Gamma = list(y = rgamma(n_obs, shape = 2, scale = mu / 2),
               ours = stats::Gamma(link = "log"), peer = stats::Gamma(link = "log")),
  lognormal = list(y = rlnorm(n_obs, eta - 0.1, sqrt(0.2)),
                   ours = lognormal(), peer = NULL),
  beta = list(y = rbeta(n_obs, p * 8, (1 - p) * 8), ours = beta_family(),
              peer = glmmTMB::beta_family()),
  betabinomial = list(y = { pr <- rbeta(n_obs, p * 5, (1 - p) * 5); cbind(s <- rbinom(n_obs, 10, pr), 10 - s) },
                      ours = betabinomial(), peer = glmmTMB::betabinomial()),
  genpois = list(y = rnbinom(n_obs, size = 2 * mu, mu = mu), ours = genpois(),
                 peer = glmmTMB::genpois()),
  nbinom1 = list(y = rnbinom(n_obs, size = mu / 0.5, mu = mu), ours = nbinom1(),
                 peer = glmmTMB::nbinom1()),
  truncated_poisson = list(y = qpois(runif(n_obs, dpois(0, mu), 1), mu),
                           ours = truncated_poisson(), peer = glmmTMB::truncated_poisson()),
  truncated_nbinom2 = list(y = qnbinom(runif(n_obs, dnbinom(0, size = 2, mu = mu), 1), size = 2, mu = mu),
                           ours = truncated_nbinom2(), peer = glmmTMB::truncated_nbinom2()),
  binomial_probit = list(y = rbinom(n_obs, 1, pnorm(eta - 0.3)), ours = binomial("probit"),
                         peer = binomial("probit")),
  binomial_cloglog = list(y = rbinom(n_obs, 1, 1 - exp(-exp(eta - 0.8))),
                          ours = binomial("cloglog"), peer = binomial("cloglog")),
  tweedie = list(y = tessivorn:::rtweedie_draws(mu, 1.2, 1.5), ours = tweedie(),
                 peer = glmmTMB::tweedie()),
  student_t = list(y = eta + 0.6 * rt(n_obs, df = 5), ours = student_t(),
                   peer = glmmTMB::t_family()),
  nbinom2_weights = list(y = rnbinom(n_obs, size = 2, mu = mu), ours = nbinom2(),
                         peer = glmmTMB::nbinom2(), weights = rep(c(0.5, 1, 2), length.out = n_obs)),
  zi_nbinom2_nested = list(y = ifelse(runif(n_obs) < plogis(-1 + 0.3 * base$x), 0,
                                      rnbinom(n_obs, size = 2, mu = exp(
                                        0.2 + 0.3 * base$x + rnorm(100, sd = 0.3)[base$school] +
                                          rnorm(2000, sd = 0.3)[base$class]))),
                           ours = nbinom2(), peer = glmmTMB::nbinom2(),
                           formula = y ~ x + (1 | school/class), zi = ~ x)
)
if (length(args) > 1L) cases <- cases[args[-1L]]

cat("load average before:", load_average(), "\n")
for (name in names(cases)) {
  case <- cases[[name]]
  d <- base
  d$y <- case$y
  d$w <- case$weights %||% rep(1, n_obs)
  f <- case$formula %||% (y ~ x + (1 | g))
  zi <- case$zi %||% ~0
  times <- matrix(NA_real_, rounds, 2L, dimnames = list(NULL, c("tessivorn", "glmmTMB")))
  log_lik <- c(tessivorn = NA_real_, glmmTMB = NA_real_)
  for (r in seq_len(rounds)) {
    sides <- if (r %% 2L) c("tessivorn", "glmmTMB") else c("glmmTMB", "tessivorn")
    if (is.null(case$peer)) sides <- "tessivorn"
    for (side in sides) {
      times[r, side] <- system.time(fit <- suppressWarnings(suppressMessages(
        if (side == "tessivorn") tessivorn(f, data = d, family = case$ours, ziformula = zi, weights = w)
        else glmmTMB::glmmTMB(f, data = d, family = case$peer, ziformula = zi, weights = w))))[["elapsed"]]
      log_lik[[side]] <- as.numeric(logLik(fit))
    }
  }
  med <- apply(times, 2L, median)
  cat(sprintf("%-18s tessivorn %6.2f s  glmmTMB %6.2f s  ratio %.2f  log lik difference %.2g\n",
              name, med[["tessivorn"]], med[["glmmTMB"]], med[["tessivorn"]] / med[["glmmTMB"]],
              log_lik[["tessivorn"]] - log_lik[["glmmTMB"]]))
}
cat("load average after:", load_average(), "\n")
