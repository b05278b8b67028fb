# R side of the client term: argument checks, then the compiled routines.

# Observations y[i] ~ N(beta + u[group[i]], exp(theta[scale])^2) in a model
# with parameters c(beta, u[1:n_groups], theta[1:n_theta]); one shard per
# group, recorded at the parameter vector x. hessian: "discover" (by CppAD),
# "pattern" (given with the record) or "none".
gaussian_term_pack <- function(y, group, n_groups, n_theta, scale, x,
                               hessian = c("discover", "pattern", "none")) {
  hessian <- match.arg(hessian)
  group <- as.integer(group)
  stopifnot(is.numeric(y), length(group) == length(y), !anyNA(group),
            all(group >= 1L & group <= n_groups), scale >= 1, scale <= n_theta,
            length(x) == 1 + n_groups + n_theta)
  .Call(`_tessivornclient_gaussian_term_pack`, as.double(y), group,
        as.integer(n_groups), as.integer(n_theta), as.integer(scale), as.double(x),
        hessian)
}

# A term of nested conditional expressions over c(beta, u1, u2, theta),
# recorded at x, its Hessian pattern discovered by CppAD.
cond_term_pack <- function(x) {
  stopifnot(is.numeric(x), length(x) == 4L)
  .Call(`_tessivornclient_cond_term_pack`, as.double(x))
}

# The ABI number of the loaded tessivorn and the one compiled in.
client_abi <- function() .Call(`_tessivornclient_client_abi`)

# Misuse of the interface by name; each stops with tessivorn's message.
misuse_interface <- function(case) {
  .Call(`_tessivornclient_misuse_interface`, as.character(case))
}

registry_install <- function() invisible(.Call(`_tessivornclient_registry_install`))
registry_reset <- function() .Call(`_tessivornclient_registry_reset`)
