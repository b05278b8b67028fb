# Observation shards of the formula front end: how units are grouped for
# crossed and nested designs.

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
