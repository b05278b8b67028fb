# Caterpillar plot of ranef().

test_that("plot(ranef()) draws one panel per term and restores the layout", {
  d <- frontend_data()
  fit <- quietly(tessivorn(y ~ x + offset(log(n)) + (1 | a) + (x || b), data = d,
                           family = poisson))
  re <- ranef(fit)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- par("mfrow")
  panels <- 0L
  hooks <- getHook("plot.new")
  setHook("plot.new", function() panels <<- panels + 1L)
  on.exit(setHook("plot.new", hooks, "replace"), add = TRUE)
  expect_invisible(out <- plot(re))
  expect_identical(out, re)
  expect_identical(panels, 3L)
  expect_identical(par("mfrow"), before)
  expect_error(plot(re, level = 1.5), "level must be a single number between 0 and 1")
})
