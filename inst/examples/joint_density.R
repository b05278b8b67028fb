# Gaussian random intercepts, y[ij] = beta + u[i] + e[ij], with
# e ~ N(0, sd_e^2), u ~ N(0, sd_u^2) and an exponential prior on sd_u.
# Builds one pack per model term, combines them and evaluates the joint log
# density, its gradient and its sparse Hessian.
suppressPackageStartupMessages(library(tessivorn))

set.seed(20240501)
n_groups <- 6
per_group <- 4
group <- factor(rep(seq_len(n_groups), each = per_group))
y <- 1 + rnorm(n_groups, sd = 0.7)[group] + rnorm(length(group), sd = 0.5)
A <- Matrix::sparse.model.matrix(~ 0 + group)

# parameter vector: beta (1), gamma = u (n_groups), theta = (sd_e, sd_u)
sizes <- list(n_beta = 1, n_gamma = n_groups, n_theta = 2)
terms <- list(
  observations = density_data(y, X = rep(1, length(y)), A = A, n_theta = 2,
                              density = "gaussian_obs"),
  normalising = do.call(density_data, c(list(y = y, theta_map = 1,
                                              density = "gaussian_extra"), sizes)),
  random = do.call(density_data, c(list(theta_map = 2, precision = rep(1, n_groups)),
                                   sizes)),
  prior = do.call(density_data, c(list(y = 1, theta_map = 2, density = "exp_prior"),
                                  sizes)))
print(terms$random)

config <- pack_config(theta = c(0.5, 0.7))
pack <- combine_packs(
  obs_pack(terms$observations, config, groups = group),
  parameter_pack(terms$normalising, config),
  random_pack(terms$random, config),
  parameter_pack(terms$prior, config))
print(pack)
print(shard_sizes(pack))

x <- c(mean(y), tapply(y - mean(y), group, mean), 0.5, 0.7)
names(x) <- c("beta", paste0("u", seq_len(n_groups)), "sd_e", "sd_u")
cat(sprintf("\njoint log density: %.6f\n", joint_log_dens(pack, x)))
cat("\ngradient:\n")
print(round(setNames(joint_log_dens_grad(pack, x), names(x)), 4))
cat("\nHessian:\n")
H <- joint_log_dens_hessian(pack, x)
dimnames(H) <- list(names(x), names(x))
print(round(H, 4))
