# Small data sets for the formula front end: Poisson, binomial and gaussian
# responses with a grouping factor `a` (6 levels) nested in by `b` (4 levels).

frontend_data <- function(seed = 3, n = 120) {
  set.seed(seed)
  d <- data.frame(a = factor(rep(1:6, each = n / 6)), b = factor(rep(1:4, n / 4)),
                  x = rnorm(n), n = rpois(n, 5) + 1)
  u <- rnorm(6, sd = 0.5)[d$a]
  d$y <- rpois(n, d$n * exp(0.2 + 0.4 * d$x + u))
  d$s <- rbinom(n, d$n, plogis(-0.3 + 0.5 * d$x + u))
  d$z <- 1 + d$x + 2 * u + rnorm(n)
  d
}

quiet_fit <- function(...) suppressWarnings(suppressMessages(tessivorn(...)))
