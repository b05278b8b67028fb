# Poisson model with independent random intercepts, fitted by maximising the
# Laplace approximation of the marginal log likelihood over (beta, theta).
#   y[i] ~ Poisson(exp(beta0 + beta1 * x1[i] + beta2 * x2[i] + u[group[i]]))
#   u[j] ~ N(0, sd_u^2), theta = log(sd_u)
# 20,000 observations, 1,000 groups, 3 fixed effects. The same model is fitted
# with the formula front end in inst/examples/main.R.
suppressPackageStartupMessages(library(tessivorn))

set.seed(20261213)
n_obs <- 20000
n_groups <- 1000
beta_true <- c(0.5, -0.3, 0.2)
sd_u_true <- 0.6

group <- rep(seq_len(n_groups), length.out = n_obs)
X <- cbind(1, x1 = rnorm(n_obs), x2 = runif(n_obs, -1, 1))
u_true <- rnorm(n_groups, sd = sd_u_true)
y <- rpois(n_obs, exp(drop(X %*% beta_true) + u_true[group]))
A <- Matrix::sparseMatrix(i = seq_len(n_obs), j = group, x = 1,
                          dims = c(n_obs, n_groups))

sizes <- list(n_beta = 3, n_gamma = n_groups, n_theta = 1)
observations <- density_data(y, X = X, A = A, n_theta = 1, density = "poisson_obs")
random <- do.call(density_data, c(list(theta_map = 1, precision = rep(1, n_groups)),
                                  sizes))

# Observations are split into 20 shards of 50 groups each; the shards are
# spread over the threads.
config <- pack_config(beta = rep(0, 3), gamma = rep(0, n_groups), theta = 0,
                      transform_theta = TRUE)
shard_of <- (group - 1) %/% 50
ptr <- combine_packs(obs_pack(observations, config, groups = shard_of),
                     random_pack(random, config))
num_threads <- max(1L, min(2L, parallel::detectCores()))
model <- ad_pack(ptr, num_threads = num_threads)

# Maximise the Laplace log likelihood over (beta, log sd_u); laplace_fit()
# warm-starts every inner optimisation from the previous random effects.
start <- c(log(mean(y)), 0, 0, 0)
elapsed <- system.time(fit <- laplace_fit(model, start))[["elapsed"]]

estimates <- c(fit$par[1:3], exp(fit$par[4]))
result <- data.frame(parameter = c("beta0", "beta1", "beta2", "sd_u"),
                     true = c(beta_true, sd_u_true),
                     estimate = round(estimates, 4))
cat(sprintf("Poisson random-intercept model: %d observations, %d groups, %d threads\n",
            n_obs, n_groups, num_threads))
print(result, row.names = FALSE)
cat(sprintf("log likelihood (Laplace): %.4f\n", fit$log_lik))
cat(sprintf("nlminb: %s, %d iterations, %d evaluations, %.1f s\n",
            fit$message, fit$iterations, fit$evaluations[["function"]], elapsed))
