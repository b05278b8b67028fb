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

# Crossed (id x item, binary response) and nested (class within school,
# counts) grouping factors, large enough to be split into several shards.
crossed_data <- function(seed = 11, n = 2400) {
  set.seed(seed)
  d <- data.frame(id = factor(sample(300, n, replace = TRUE)),
                  item = factor(sample(20, n, replace = TRUE)), x = rnorm(n))
  d$school <- factor(sample(40, n, replace = TRUE))
  d$class <- factor(paste(d$school, sample(5, n, replace = TRUE)))
  eta <- -0.2 + 0.5 * d$x + rnorm(300, sd = 0.6)[d$id] + rnorm(20, sd = 0.8)[d$item]
  d$y <- rbinom(n, 1, plogis(eta))
  d$count <- rpois(n, exp(0.3 + rnorm(40, sd = 0.4)[d$school] + rnorm(200, sd = 0.3)[d$class]))
  d
}
