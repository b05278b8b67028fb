# Observation shards of the formula front end: how units are grouped for
# crossed and nested designs, and results that do not depend on the number
# of threads that evaluate the shards.

# the shards that hold the units of each level of `f`
shards_per_level <- function(shards, f) tapply(shards, f, function(s) length(unique(s)))

test_that("crossed and nested designs keep each level of the keying term in one shard", {
  d <- crossed_data()
  cases <- list(
    # crossed: the term with most levels keys the grouping
    list(formula = y ~ x + (1 | item) + (1 | id), together = "id", spread = "item"),
    # nested: the coarser term, so a school's classes stay with it
    list(formula = count ~ (1 | school/class), together = c("school", "class"),
         spread = NULL))
  for (case in cases) {
    parsed <- tessivorn:::parse_model_formula(case$formula)
    frame <- stats::model.frame(parsed$frame, d)
    terms <- tessivorn:::build_re_terms(parsed$random, frame, environment())
    shards <- tessivorn:::observation_shards(terms, nrow(frame))
    label <- deparse(case$formula)
    expect_gt(length(unique(shards)), 1L)
    expect_lte(length(unique(shards)), 16L)
    for (f in case$together) expect_true(all(shards_per_level(shards, d[[f]]) == 1L), label = label)
    for (f in case$spread) expect_true(any(shards_per_level(shards, d[[f]]) > 1L), label = label)
  }
})

test_that("log likelihood and derivatives are bit-identical for 1, 2 and 4 threads", {
  d <- crossed_data()
  fit <- quiet_fit(y ~ x + (1 | item) + (1 | id), data = d, family = binomial)
  md <- fit$model_data
  gamma <- fit$gamma
  parameters <- fit$par
  at <- function(threads) {
    pack <- tessivorn:::build_model_pack(md, threads)
    r <- inner_opt(pack, parameters, gamma * 0.9, full_output = TRUE)
    list(log_lik = r$log_lik, deriv = r$deriv$d_log_lik, trace = r$trace3,
         hessian = r$hessian$outer, gamma = r$inner_opt$solution)
  }
  one <- at(1L)
  expect_true(is.finite(one$log_lik))
  expect_identical(at(1L), one)
  expect_identical(at(2L), one)
  expect_identical(at(4L), one)
})
