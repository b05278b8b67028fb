# A small Poisson GLMM for the many-fit functions (bootstrap, refit,
# profile): 120 counts, random intercepts of `a` (6 levels).

many_poisson_fit <- function() {
  d <- frontend_data()
  fit <- quietly(tessivorn(y ~ x + offset(log(n)) + (1 | a), data = d, family = poisson))
  list(fit = fit, data = d)
}
