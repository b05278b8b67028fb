# Observation packs: values against R's own densities, derivatives, grouping,
# the analytic Hessian pattern, and input errors.

n_obs <- 10
count_y <- c(3L, 0L, 1L, 4L, 2L, 0L, 5L, 1L, 2L, 3L)
trials <- c(5, 3, 4, 6, 5, 2, 7, 3, 4, 5)
gauss_y <- c(0.3, -1.1, 0.8, 1.9, -0.4, 0.2, 1.4, -0.7, 0.5, 1.0)
strata <- list(c(0, 1, 2), c(3, 4, 5, 6), c(7, 8, 9))

# log Dirichlet-multinomial probability of each stratum, from lgamma.
dm_reference <- function(x) {
  eta <- glmm_eta(x, n_obs)
  phi <- x[6]^2
  sum(vapply(strata, function(s) {
    yk <- count_y[s + 1]
    p <- exp(eta[s + 1]) / sum(exp(eta[s + 1]))
    a <- p / phi
    n <- sum(yk)
    lgamma(n + 1) - sum(lgamma(yk + 1)) + lgamma(1 / phi) - lgamma(n + 1 / phi) +
      sum(lgamma(yk + a) - lgamma(a))
  }, numeric(1)))
}

# Zero-inflated counts: unit k pairs count row k with zero-inflation row
# k + 5; the second row's y is not read.
zi_y <- c(0L, 3L, 0L, 2L, 7L, 4L, 0L, 1L, 0L, 2L)
zi_pairs <- lapply(0:4, function(k) c(k, k + 5))
zi_reference <- function(log_f) function(x) {
  eta <- glmm_eta(x, n_obs)
  sum(zi_log_prob(zi_y[1:5], eta[6:10], log_f(zi_y[1:5], exp(eta[1:5]), x)))
}

# Each case: the observation density, its parameter term (if any), the model
# data and R's log density at x.
obs_cases <- list(
  poisson = list(density = "poisson_obs", extra = NULL, y = count_y,
                 ref = function(x) sum(dpois(count_y, exp(glmm_eta(x, n_obs)), log = TRUE))),
  gaussian = list(density = "gaussian_obs", extra = "gaussian_extra", y = gauss_y,
                  ref = function(x) sum(dnorm(gauss_y, glmm_eta(x, n_obs), x[6], log = TRUE))),
  binomial = list(density = "binomial_obs", extra = NULL, y = count_y, weights = trials,
                  ref = function(x) {
                    p <- plogis(glmm_eta(x, n_obs))
                    sum(dbinom(count_y, trials, p, log = TRUE) - lchoose(trials, count_y))
                  }),
  nbinom = list(density = "nbinom_obs", extra = "nbinom_extra", y = count_y,
                ref = function(x) {
                  sum(dnbinom(count_y, size = x[6]^-2, mu = exp(glmm_eta(x, n_obs)),
                              log = TRUE))
                }),
  dirichlet_multinomial = list(density = "dirichlet_multinomial",
                               extra = "dirichlet_multinomial_extra", y = count_y,
                               strata = strata, ref = dm_reference),
  zi_poisson = list(density = "zi_poisson_obs", extra = NULL, y = zi_y, strata = zi_pairs,
                    ref = zi_reference(function(y, mu, x) dpois(y, mu, log = TRUE))),
  zi_nbinom = list(density = "zi_nbinom_obs", extra = NULL, y = zi_y, strata = zi_pairs,
                   ref = zi_reference(function(y, mu, x)
                     dnbinom(y, size = x[6]^-2, mu = mu, log = TRUE)))
)

case_data <- function(case) {
  glmm_data(case$density, case$y, strata = case$strata,
            weights = if (is.null(case$weights)) numeric(0) else case$weights)
}

# The observation pack, combined with the parameter pack when the density has one.
case_pack <- function(case, cfg) {
  dd <- case_data(case)
  h <- raw_obs_pack(dd, cfg)
  if (is.null(case$extra)) h else raw_combine_packs(h, param_pack(dd, cfg, case$extra))
}

# Groupings: none, three observation groups (or two stratum groups).
case_groupings <- function(case) {
  if (is.null(case$strata)) {
    list(none = NULL,
         groups = raw_groups(list(c(0, 3, 6, 9), c(1, 4, 7), c(2, 5, 8)), n_obs))
  } else {
    units <- seq_along(case$strata) - 1
    list(none = NULL, groups = raw_groups(split(units, units %% 2), length(units)))
  }
}

test_that("each observation density with its parameter term equals R's log density", {
  for (name in names(obs_cases)) {
    case <- obs_cases[[name]]
    for (grouping in names(case_groupings(case))) {
      groups <- case_groupings(case)[[grouping]]
      for (seed in 1:2) {
        x <- glmm_x(seed)
        cfg <- glmm_config(glmm_x(99), obs_groups = groups)
        h <- case_pack(case, cfg)
        expect_equal(pack_dens(h, x), case$ref(x), tolerance = 1e-12,
                     label = paste(name, grouping, seed))
      }
    }
  }
})

test_that("groups split the observations into one shard each", {
  case <- obs_cases$gaussian
  groups <- case_groupings(case)$groups
  out <- capture.output(
    h <- raw_obs_pack(case_data(case), glmm_config(glmm_x(1), obs_groups = groups, verbose = TRUE)))
  expect_equal(pack_n(h), 3L)
  expect_equal(grep("^(build_ad_fun_obs|  taping|  sparsity observation)", out, value = TRUE),
               c("build_ad_fun_obs groups 3", paste0("  taping observation group ", 1:3, " / 3"),
                 paste0("  sparsity observation group ", 1:3, " / 3")))
  # Without obs_groups the stratified density gets one shard per stratum, each
  # holding only the parameters of its own observations.
  dm <- raw_obs_pack(case_data(obs_cases$dirichlet_multinomial), glmm_config(glmm_x(1)))
  expect_equal(pack_n(dm), length(strata))
  expect_equal(sort(raw_shard_pattern(dm, 1)$grad), c(0, 1, 2, 3, 4, 5))
  expect_equal(sort(raw_shard_pattern(dm, 0)$grad), c(0, 1, 2, 3, 4, 5))
  one_gamma <- list(c(0, 3), c(4, 5, 6), c(1, 2)) # observations 0 and 3 share gamma 1
  dd <- glmm_data("dirichlet_multinomial", count_y, strata = one_gamma)
  h1 <- raw_obs_pack(dd, glmm_config(glmm_x(1)))
  expect_equal(sort(raw_shard_pattern(h1, 0)$grad), c(0, 1, 2, 5))
})

test_that("poisson_obs adds an offset of length 1 or length(y)", {
  x <- glmm_x(3)
  dd <- case_data(obs_cases$poisson)
  ref <- function(off) sum(dpois(count_y, exp(glmm_eta(x, n_obs) + off), log = TRUE))
  for (off in list(0.7, seq(-0.5, 0.4, length.out = n_obs))) {
    h <- raw_obs_pack(dd, glmm_config(x, offset = off))
    expect_equal(pack_dens(h, x), ref(off), tolerance = 1e-12)
  }
})

test_that("gradients and Hessians match finite differences", {
  skip_if_not_installed("numDeriv")
  for (name in names(obs_cases)) {
    case <- obs_cases[[name]]
    x <- glmm_x(5)
    groups <- case_groupings(case)$groups
    h <- case_pack(case, glmm_config(glmm_x(7), obs_groups = groups))
    f <- function(z) pack_dens(h, z)
    g <- pack_grad(h, x)
    expect_equal(g, numDeriv::grad(f, x), tolerance = 1e-6, label = name)
    expect_equal(pack_hess(h, x), numDeriv::hessian(f, x), tolerance = 1e-6,
                 label = name)
    inner <- pack_grad(h, x, inner = TRUE)
    expect_equal(inner[3:5], g[3:5], label = name)
    expect_true(all(inner[-(3:5)] == 0), label = name)
  }
})

test_that("the analytic Hessian pattern covers the discovered one and agrees", {
  for (name in names(obs_cases)) {
    case <- obs_cases[[name]]
    x <- glmm_x(4)
    for (groups in case_groupings(case)) {
      analytic <- raw_obs_pack(case_data(case), glmm_config(x, obs_groups = groups))
      discover <- raw_obs_pack(case_data(case),
                           glmm_config(x, obs_groups = groups, obs_hessian = "discover"))
      for (s in seq_len(pack_n(analytic)) - 1) {
        expect_true(all(hess_entries(discover, s) %in% hess_entries(analytic, s)),
                    label = paste(name, s))
      }
      expect_equal(pack_hess(analytic, x), pack_hess(discover, x), tolerance = 1e-12,
                   label = name)
    }
  }
})

test_that("the analytic pattern is the union of observation cliques", {
  x <- glmm_x(1)
  groups <- raw_groups(list(c(0, 3), 1), n_obs)
  pattern <- function(density) {
    h <- raw_obs_pack(glmm_data(density, count_y), glmm_config(x, obs_groups = groups))
    list(sort(hess_entries(h, 0)), sort(hess_entries(h, 1)))
  }
  upper <- function(pos) {
    g <- expand.grid(r = pos, c = pos)
    g <- g[g$r <= g$c, ]
    sort(paste(g$r, g$c, sep = ","))
  }
  # Observations 0 and 3 both use beta 0, 1 and gamma 0 (global 2).
  expect_equal(pattern("poisson_obs"), list(upper(c(0, 1, 2)), upper(c(0, 1, 3))))
  expect_equal(pattern("gaussian_obs"), list(upper(c(0, 1, 2, 5)), upper(c(0, 1, 3, 5))))
  # The pattern follows the density that is taped, not the density slot.
  h <- raw_obs_pack(glmm_data("poisson_obs", gauss_y), glmm_config(x, obs_groups = groups),
                "gaussian_obs")
  expect_equal(sort(hess_entries(h, 0)), upper(c(0, 1, 2, 5)))
  # Theta joins a stratum's clique only when one of its counts exceeds 1.
  low <- glmm_data("dirichlet_multinomial", c(1L, 0L, 1L, 2L, 0L, 0L, 1L, 1L, 0L, 1L),
                   strata = strata)
  h <- raw_obs_pack(low, glmm_config(x))
  expect_false(any(grepl("5", hess_entries(h, 0))))
  expect_true("5,5" %in% hess_entries(h, 1))
})

test_that("bad densities, groups, offsets and designs give clear errors", {
  skip_if_not_installed("callr")
  msgs <- callr::r(function(helpers) {
    library(tessivorn)
    for (helper in helpers) source(helper)
    run <- function(expr) tryCatch({ force(expr); NA_character_ }, error = conditionMessage)
    y <- c(3L, 0L, 1L, 4L, 2L, 0L, 5L, 1L, 2L, 3L)
    x <- glmm_x(1)
    pois <- glmm_data("poisson_obs", y)
    dm <- glmm_data("dirichlet_multinomial", y, strata = list(0:2, 3:6, 7:9))
    zi <- glmm_data("zi_poisson_obs", y, strata = list(c(0, 1), 2:4, 5:9))
    bad_design <- pois
    bad_design@XTp <- raw_dgc(1:3, 1:3, 3, 10)
    out <- c(
      density = run(raw_obs_pack(pois, glmm_config(x), "exp_prior")),
      offset = run(raw_obs_pack(pois, glmm_config(x, offset = c(1, 2)))),
      obs_index = run(raw_obs_pack(pois, glmm_config(x, obs_groups = raw_groups(list(c(1, 11)), 12)))),
      stratum = run(raw_obs_pack(dm, glmm_config(x, obs_groups = raw_groups(list(c(0, 5)), 6)))),
      zi_pair = run(raw_obs_pack(zi, glmm_config(x))),
      beta = run(raw_obs_pack(pois, glmm_config(x, beta = 1))),
      theta = run(raw_obs_pack(pois, glmm_config(x, theta = numeric(0)))),
      design = run(raw_obs_pack(bad_design, glmm_config(x))),
      obs_hessian = run(raw_obs_pack(pois, glmm_config(x, obs_hessian = "Analytic"))))
    # A build that failed while recording leaves nothing behind.
    h <- raw_obs_pack(pois, glmm_config(x))
    c(out, after = pack_dens(h, x))
  }, args = list(helpers = test_path(c("helper-access.R", "helper-raw-model-data.R",
                                        "helper-glmm-packs.R"))))
  expect_identical(msgs[["density"]], "unknown observation density: exp_prior")
  expect_identical(msgs[["offset"]], "config$offset must have length 1 or length(y) (10), got 2")
  expect_identical(msgs[["obs_index"]], "config$obs_groups lists observation 12 but the term has 10")
  expect_identical(msgs[["stratum"]], "config$obs_groups lists stratum 6 but the term has 3 strata")
  expect_identical(msgs[["zi_pair"]],
                   "zi_poisson_obs: stratum 2 has 3 rows; each unit needs exactly two (count, zero-inflation)")
  expect_identical(msgs[["beta"]], "length(config$beta) (1) must match nrow(beta_map) (2)")
  expect_identical(msgs[["theta"]], "length(config$theta) (0) must match nrow(theta_map) (1)")
  expect_identical(msgs[["design"]], "beta_map ncol (2) must match ncol(X) (3)")
  expect_identical(msgs[["obs_hessian"]],
                   'config$obs_hessian must be "analytic" or "discover" (got "Analytic")')
  expect_equal(as.numeric(msgs[["after"]]),
               sum(dpois(count_y, exp(glmm_eta(glmm_x(1), n_obs)), log = TRUE)))
})

test_that("obs_pack() refuses groups that overlap or leave units out, and edited data", {
  dd <- density_data(y = c(1, 0, 2, 3, 1, 4), X = rep(1, 6), A = diag(6), n_theta = 1,
                     density = "poisson_obs")
  short_y <- dd
  short_y@y <- dd@y[-1]
  short_weights <- dd
  short_weights@weights <- dd@weights[-1]
  binomial <- density_data(y = c(1, 1), X = rep(1, 2), weights = c(1, 1),
                           density = "binomial_obs")
  over_trials <- binomial
  over_trials@y <- c(3, 1)
  cases <- list(
    list(quote(obs_pack(dd, groups = list(1:4, 3:6))),
         "groups puts unit 3 of the observations in 2 groups; each unit belongs to exactly one group"),
    list(quote(obs_pack(dd, groups = list(1:2, 5:6))),
         "groups leaves unit 3 of the observations out of every group"),
    list(quote(obs_pack(short_y)), "data was edited inconsistently: it has 5 responses y but 6 weights"),
    list(quote(obs_pack(short_weights)), "it has 6 responses y but 5 weights"),
    list(quote(density_data(y = c(3, 1), X = rep(1, 2), weights = c(1, 1), density = "binomial_obs")),
         "observation 1 has 3 successes in 1 trials"),
    list(quote(obs_pack(over_trials)), "observation 1 has 3 successes in 1 trials"))
  for (case in cases)
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, info = deparse1(case[[1L]]))
})
