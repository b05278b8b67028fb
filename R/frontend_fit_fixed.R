# Models without random effects: the Laplace approximation has no inner
# problem and is the joint log density itself. The inner optimiser needs at
# least one random effect, so these models are evaluated by the direct
# routines, serially, into a result with the fields of inner_opt()'s that
# the fit reads.

has_random_effects <- function(pack) pack@sizes[["gamma"]] > 0L

# `parameters` = c(beta, theta), the whole parameter vector of such a pack.
fixed_only_opt <- function(pack, parameters, full_output = FALSE) {
  r <- list(log_lik = joint_log_dens(pack, parameters),
            deriv = list(d_log_lik = joint_log_dens_grad(pack, parameters)),
            inner_opt = list(solution = numeric(), status = "no random effects",
                             converged = TRUE))
  if (full_output) {
    # the profile Hessian is the outer one: there is nothing to profile out
    r$hessian <- list(outer = joint_log_dens_hessian(pack, parameters))
    r$dU <- matrix(0, 0L, length(parameters))
  }
  r
}

# The direct routines take packs evaluated on one thread.
model_pack_threads <- function(pack, threads) {
  if (!has_random_effects(pack) && threads > 1L) assign_threads(pack, 1L)
  pack
}
