# Options of structured terms in tessivorn() formulas: nodes without data,
# structures scaled to generalised variance 1 and constraints of gmrf().

walk_counts <- function() {
  set.seed(4)
  d <- data.frame(time = rep(c(1:10, 12), 5))
  d$y <- rpois(nrow(d), exp(1 + sin(d$time / 2)))
  d
}

test_that("rw1 with values reports and predicts the nodes past the data", {
  d <- walk_counts()
  fit <- quietly(tessivorn(y ~ 1 + rw1(time, values = c(11, 13:15)), data = d, family = poisson))
  effects <- as.data.frame(ranef(fit))
  expect_identical(effects$grp, as.character(1:15))
  expect_true(all(effects$condsd > 0))
  # Nodes without data feel only the walk and the sum-to-zero constraint:
  # at the conditional mode (Q u)_i is the same for all of them (the
  # constraint's multiplier), with Q the walk's structure matrix.
  u <- effects$condval
  Qu <- drop(crossprod(diff(diag(15))) %*% u)[c(11, 13:15)]
  expect_equal(Qu, rep(Qu[1], 4), tolerance = 1e-6)
  # the uncertainty grows past the last observation
  expect_true(all(diff(effects$condsd[12:15]) > 0))
  p <- predict(fit, data.frame(time = c(3, 11, 14)))
  expect_equal(unname(p), fixef(fit)[[1]] + effects$condval[c(3, 11, 14)])
})

test_that("scale.model changes the scale of sd, not the fit", {
  d <- walk_counts()
  d$pos <- c(0, 0.5, 2, 2.5, 4, 7, 7.2, 8, 9.5, 11, 12)[match(d$time, c(1:10, 12))]
  walk <- function(t, order) {
    if (order == 1L) return(crossprod(first_differences(length(t)), first_differences(length(t)) / diff(t)))
    s <- slope_differences(t)
    crossprod(s$D2, s$D2 * s$w)
  }
  for (order in 1:2) {
    Q0 <- walk(sort(unique(d$pos)), order)
    scale <- exp(mean(log(diag(sym_pinv(Q0)))))
    f <- function(scaled) {
      fm <- if (order == 1L) y ~ pos + rw1(pos, scale.model = scaled)
            else y ~ pos + rw2(pos, scale.model = scaled)
      environment(fm) <- environment()
      quietly(tessivorn(fm, data = d, family = poisson))
    }
    plain <- f(FALSE)
    scaled <- f(TRUE)
    expect_equal(as.numeric(logLik(scaled)), as.numeric(logLik(plain)), tolerance = 1e-6,
                 info = paste("order", order))
    expect_equal(exp(scaled$theta[[1]]), exp(plain$theta[[1]]) * sqrt(scale), tolerance = 1e-4,
                 info = paste("order", order))
  }
})

test_that("gmrf with constr gives effects that meet the constraints", {
  d <- walk_counts()
  n <- 12
  Q <- diag(1.5, n) - 0.5 * (abs(outer(1:n, 1:n, "-")) == 1)
  A <- rbind(rep(1, n), (1:n) - 6.5)
  fit <- quietly(tessivorn(y ~ 1 + gmrf(time, Q, constr = list(A = A)), data = d,
                           family = poisson))
  u <- as.data.frame(ranef(fit))$condval
  expect_length(u, n)
  expect_equal(drop(A %*% u), c(0, 0), tolerance = 1e-10)
})

test_that("intrinsic terms fit the same with constraints on the factor as in a basis", {
  d <- walk_counts()
  # regions 4-6 form an island without observations (its effects are the prior's)
  islands <- adjacency(8, rbind(c(1, 2), c(2, 3), c(1, 3), c(4, 5), c(5, 6), c(7, 8), c(3, 7)))
  d$region <- c(1:3, 7:8)[(seq_len(nrow(d)) - 1L) %% 5L + 1L]
  d$y_area <- rpois(nrow(d), exp(1 + c(-0.8, 0, 0.9, 0, 0, 0, 0.4, -0.5)[d$region]))
  cases <- list(
    "rw1 with nodes past the data" = y ~ 1 + rw1(time, values = c(11, 13:15)),
    "rw2, scaled" = y ~ time + rw2(time, scale.model = TRUE),
    "icar, an island without data" = y_area ~ 1 + icar(region, islands),
    "bym2, an island without data" = y_area ~ 1 + bym2(region, islands),
    # the constraints of two terms, each at its own effects
    "rw1 and icar" = y_area ~ 1 + rw1(time) + icar(region, islands))
  for (name in names(cases)) {
    fm <- cases[[name]]
    environment(fm) <- environment()
    fits <- lapply(c(factor = "factor", basis = "basis"), function(method)
      quietly(tessivorn(fm, data = d, family = poisson,
                        control = tessivorn_control(constraints = method))))
    expect_equal(as.numeric(logLik(fits$factor)), as.numeric(logLik(fits$basis)),
                 tolerance = 1e-6, info = name)
    expect_equal(fits$factor$theta, fits$basis$theta, tolerance = 1e-4, info = name)
    effects <- lapply(fits, function(f) as.data.frame(ranef(f)))
    expect_equal(effects$factor$condval, effects$basis$condval, tolerance = 1e-4, info = name)
    expect_equal(effects$factor$condsd, effects$basis$condsd, tolerance = 1e-4, info = name)
    expect_equal(unname(vcov(fits$factor)), unname(vcov(fits$basis)), tolerance = 1e-4,
                 info = name)
  }
})
