library(testthat)
library(tessivorn)
test_check("tessivorn")
