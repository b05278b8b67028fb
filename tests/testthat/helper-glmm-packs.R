# A small mixed model (10 observations, intercept and slope, three random
# intercepts, one hyper-parameter) as "density_data", with R reference
# quantities, and thin callers of the pack routines.

glmm_x1 <- function(n_obs) seq(-1, 1, length.out = n_obs)
glmm_group <- function(n_obs) rep_len(1:3, n_obs)

# Observation k uses beta (1, x1[k]) and gamma[group[k]]. `strata` lists the
# 0-based observations of each stratum.
glmm_data <- function(density, y, strata = NULL, weights = numeric(0),
                      precision = NULL, n_theta = 1) {
  n_obs <- length(y)
  x1 <- glmm_x1(n_obs)
  elgm <- if (is.null(strata)) {
    raw_dgc(integer(0), integer(0), n_obs, 0)
  } else {
    raw_dgc(unlist(strata) + 1L, rep(seq_along(strata), lengths(strata)), n_obs,
            length(strata))
  }
  methods::new("density_data",
    beta_map = raw_dgc(1:2, 1:2, 2, 2), gamma_map = raw_dgc(1:3, 1:3, 3, 3),
    theta_map = if (n_theta > 0) raw_dgc(1, 1, n_theta, 1) else raw_dgc(integer(0), integer(0), 0, 0),
    XTp = raw_dgc(rep(1:2, n_obs), rep(seq_len(n_obs), each = 2), 2, n_obs,
                  x = as.vector(rbind(1, x1))),
    ATp = raw_dgc(glmm_group(n_obs), seq_len(n_obs), 3, n_obs),
    elgm_matrix = elgm, y = y, weights = weights, precision = precision,
    density = density)
}

# Global vector c(beta, gamma, theta) and its pieces.
glmm_x <- function(seed = 1, theta = NULL) {
  set.seed(seed)
  x <- c(rnorm(2, 0, 0.4), rnorm(3, 0, 0.4), if (is.null(theta)) runif(1, 0.6, 1.4) else theta)
  x
}
glmm_eta <- function(x, n_obs) {
  x[1] + x[2] * glmm_x1(n_obs) + x[2 + glmm_group(n_obs)]
}
# Keys given as NULL are left out (obs_groups = NULL means no groups).
glmm_config <- function(x, ...) {
  utils::modifyList(list(beta = x[1:2], gamma = x[3:5], theta = x[-(1:5)]),
                    list(...))
}

raw_obs_pack <- function(dd, cfg, density = dd@density) {
  .Call(routine("get_ad_pack_raw_obs"), dd, cfg, density)
}
param_pack <- function(dd, cfg, density) {
  .Call(routine("get_ad_pack_raw_parameters"), dd, cfg, density)
}
random_diagonal_pack <- function(dd, cfg) {
  .Call(routine("create_ad_shard_random_diagonal"), dd, cfg)
}
random_mult_pack <- function(dd, cfg) {
  .Call(routine("create_ad_shard_random_mult"), dd, cfg)
}
raw_combine_packs <- function(...) .Call(routine("c_ad_pack_ptr"), list(...))
pack_dens <- function(h, x) .Call(routine("joint_log_dens"), h, x, NULL, FALSE)
pack_grad <- function(h, x, inner = FALSE) {
  .Call(routine("grad"), h, x, NULL, inner, FALSE)
}
pack_hess <- function(h, x, inner = FALSE) {
  as.matrix(.Call(routine("hessian"), h, x, NULL, inner, FALSE, FALSE))
}
pack_n <- function(h) .Call(routine("n_groups"), h)
raw_shard_sizes <- function(h, s) .Call(routine("get_sizes"), h, as.integer(s))
raw_shard_tape_sizes <- function(h, s) .Call(routine("get_tape_sizes"), h, as.integer(s))
raw_shard_pattern <- function(h, s) .Call(routine("get_sparse_pattern"), h, as.integer(s))

# Upper-triangle Hessian entries of a shard as "row,col" strings.
hess_entries <- function(h, s, inner = FALSE) {
  p <- raw_shard_pattern(h, s)
  if (inner) paste(p$row_hess_inner, p$col_hess_inner, sep = ",")
  else paste(p$row_hess, p$col_hess, sep = ",")
}
