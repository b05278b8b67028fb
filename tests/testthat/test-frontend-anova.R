# anova() of nested tessivorn fits and update() through the stored call.

test_that("anova() gives the likelihood-ratio tests of nested fits in order of size", {
  d <- frontend_data()
  f0 <- quietly(tessivorn(y ~ 1 + offset(log(n)) + (1 | a), data = d, family = poisson))
  f1 <- quietly(tessivorn(y ~ x + offset(log(n)) + (1 | a), data = d, family = poisson))
  f2 <- quietly(tessivorn(y ~ x + offset(log(n)) + (1 | a) + (1 | b), data = d,
                          family = poisson))
  tab <- anova(f2, f0, f1)
  expect_s3_class(tab, "anova")
  expect_identical(rownames(tab), c("f0", "f1", "f2"))
  expect_named(tab, c("npar", "AIC", "BIC", "logLik", "deviance", "Chisq", "Df", "Pr(>Chisq)"))
  ll <- c(logLik(f0), logLik(f1), logLik(f2))
  expect_equal(tab$npar, c(2, 3, 4))
  expect_equal(tab$logLik, ll)
  expect_equal(tab$AIC, c(AIC(f0), AIC(f1), AIC(f2)))
  expect_equal(tab$BIC, c(BIC(f0), BIC(f1), BIC(f2)))
  expect_equal(tab$deviance, -2 * ll)
  expect_equal(tab$Chisq, c(NA, 2 * (ll[2] - ll[1]), 2 * (ll[3] - ll[2])))
  expect_equal(tab$Df, c(NA, 1, 1))
  expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(2 * (ll[2] - ll[1]), 1, lower.tail = FALSE))
  expect_true(any(grepl("f1: y ~ x + offset(log(n)) + (1 | a)", capture.output(print(tab)),
                        fixed = TRUE)))

  # update() refits through the stored call
  expect_equal(logLik(quietly(update(f1, . ~ . - x))), logLik(f0))
  expect_equal(fixef(quietly(update(f0, . ~ . + x))), fixef(f1))
})

test_that("anova() refuses what it cannot compare", {
  d <- frontend_data()
  f1 <- quietly(tessivorn(y ~ x + (1 | a), data = d, family = poisson))
  fewer <- quietly(tessivorn(y ~ x + (1 | a), data = d[-1, ], family = poisson))
  d2 <- d
  d2$y <- rev(d$y)
  other <- quietly(tessivorn(y ~ x + (1 | a), data = d2, family = poisson))
  expect_error(anova(f1), "compares two or more nested fits")
  expect_error(anova(f1, lm(y ~ x, d)), "lm\\(y ~ x, d\\) is not one")
  expect_error(anova(f1, fewer), "different numbers of observations \\(120, 119\\)")
  expect_error(anova(f1, other), "other has a different response than f1")
})
