# Hostile-input fuzzing of tessivorn(), its methods and the low-level API.
#
# Every call is one mutation of a valid call (one argument, one data column,
# one precision matrix or one slot replaced by a hostile value) and runs in
# its own forked child process with a time limit, so that a crash or a hang
# costs that call only. The limit is on the child's CPU time, so that a
# shared, loaded machine does not turn a slow start into a hang; a child that
# sleeps without an answer is stopped after `wall_factor` times the limit in
# elapsed time. A call that reaches either is run again alone with three times
# the limits and counts as a hang only when it reaches them too (a slow answer
# is reported as such).
# The parent fits every base call once on one thread before the run, so
# that the children do not each load the package's functions and S4
# methods anew; it never starts an OpenMP team, which a forked child could
# not use.
#
# Usage (one command, fixed seed; takes long, run it niced):
#   R_LIBS=/tmp/tsv-lib-<name> nice -n 19 Rscript tools/fuzz.R [n_calls] [seed] [time_limit_s] [jobs] [log]
# (`jobs` children at a time, default 2; `log`, a file that gets one line
# per finished call: a run given the log of an interrupted run with the
# same seed goes on from it, running only the calls the log lacks.)
# Prints one line per problem and ends with the summary line
#   fuzz: <n> calls, <c> crashes, <h> hangs, <s> silent results on invalid input, <e> errors, <w> warnings, <ok> results
# A "silent result" is a call whose input is invalid by construction that
# returned without an error or a warning.

suppressPackageStartupMessages({
  library(tessivorn)
  library(parallel)
})

args <- commandArgs(trailingOnly = TRUE)
n_calls <- if (length(args) >= 1L) as.integer(args[[1L]]) else 3000L
seed <- if (length(args) >= 2L) as.integer(args[[2L]]) else 20261214L
time_limit <- if (length(args) >= 3L) as.numeric(args[[3L]]) else 60
jobs <- if (length(args) >= 4L) as.integer(args[[4L]]) else 2L
log_file <- if (length(args) >= 5L) args[[5L]] else ""

# ---- valid base calls ------------------------------------------------------

# Every base call fits these data without a warning (the warm-up checks it),
# so that a warning or an error after a mutation comes from the mutation:
# overdispersed counts for the negative binomial and the
# Dirichlet-multinomial, a time trend for the random walk.
base_data <- function() {
  set.seed(1)
  d <- data.frame(g = factor(rep(1:6, each = 10)), x = rnorm(60))
  d$y <- rpois(60, exp(.5 + .4 * d$x + rnorm(6, sd = .5)[d$g]))
  d$n <- d$y + rpois(60, 3)
  d$z <- 1 + d$x + rnorm(6)[d$g] + rnorm(60)
  d$t <- rep(1:10, 6)
  d$ynb <- rnbinom(60, mu = exp(1 + .4 * d$x + rnorm(6, sd = .5)[d$g]), size = 2)
  d$yt <- rpois(60, exp(.5 + .4 * d$x + sin(d$t / 2)))
  shares <- matrix(rgamma(180, shape = 2 * c(.2, .3, .5)), 60, byrow = TRUE)
  m <- t(apply(shares / rowSums(shares), 1, function(p) rmultinom(1, 20, p)))
  d$c1 <- m[, 1]
  d$c2 <- m[, 2]
  d$c3 <- m[, 3]
  # drawn after the columns above, which stay as they were: zero-inflated
  # counts and a Tweedie response (exact zeros, positive amounts) whose
  # dispersion follows x
  d$yz <- ifelse(runif(60) < stats::plogis(-0.5 + d$x), 0,
                 rpois(60, exp(1 + .3 * d$x + rnorm(6)[d$g])))
  d$yw <- rgamma(60, shape = 2, rate = 2 / exp(.5 + .4 * d$x + rnorm(6, sd = .5)[d$g])) *
    (runif(60) > .2)
  d
}

# Each base call: a function of (data, args) and its default arguments; the
# mutations replace one data column, one argument or one slot.
fit_call <- function(formula, family, response, extra = list())
  list(kind = "fit", formula = formula, family = family, response = response,
       args = extra)

base_calls <- list(
  poisson = fit_call(y ~ x + (1 | g), "poisson", "y"),
  binomial = fit_call(cbind(y, n - y) ~ x + (1 | g), "binomial", "y"),
  gaussian = fit_call(z ~ x + (1 | g), "gaussian", "z"),
  nbinom2 = fit_call(ynb ~ x + (1 | g), "nbinom2", "ynb"),
  slopes = fit_call(z ~ x + (x || g), "gaussian", "z"),
  dm = fit_call(cbind(c1, c2, c3) ~ x + (1 | g), "dirichlet_multinomial", "c1"),
  rw1 = fit_call(yt ~ x + rw1(t), "poisson", "yt"),
  gmrf = fit_call(y ~ x + gmrf(t, Q), "poisson", "y"),
  zi = fit_call(yz ~ x + (1 | g), "poisson", "yz", extra = list(ziformula = ~ x)),
  tweedie = fit_call(yw ~ x + (1 | g), "tweedie", "yw", extra = list(dispformula = ~ x)),
  lowlevel = list(kind = "lowlevel"))

# Precision matrices for gmrf(t, Q, rank = r) over the 10 times: `Q` and
# `rank` (NULL: none given) and whether the pair is invalid.
laplacian10 <- crossprod(diff(diag(10)))
proper10 <- laplacian10 + diag(0.5, 10)
precision_mutations <- list(
  singular_no_rank = list(Q = laplacian10, rank = NULL, invalid = TRUE),
  rank_too_large = list(Q = laplacian10, rank = 10, invalid = TRUE),
  rank_too_small = list(Q = laplacian10, rank = 8, invalid = TRUE),
  rank_right = list(Q = laplacian10, rank = 9, invalid = FALSE),
  rank_na = list(Q = laplacian10, rank = NA, invalid = TRUE),
  rank_fraction = list(Q = laplacian10, rank = 8.5, invalid = TRUE),
  rank_negative = list(Q = proper10, rank = -1, invalid = TRUE),
  not_psd = list(Q = laplacian10 - diag(0.5, 10), rank = 9, invalid = TRUE),
  negative_definite = list(Q = -proper10, rank = NULL, invalid = TRUE),
  asymmetric = list(Q = replace(proper10, 2, 0.3), rank = NULL, invalid = TRUE),
  na_entry = list(Q = replace(proper10, 1, NA), rank = NULL, invalid = TRUE),
  wrong_size = list(Q = proper10[-1, -1], rank = NULL, invalid = TRUE),
  huge = list(Q = proper10 * 1e300, rank = NULL, invalid = TRUE),
  tiny = list(Q = proper10 * 1e-300, rank = NULL, invalid = TRUE),
  character = list(Q = matrix(as.character(proper10), 10), rank = NULL, invalid = TRUE),
  list_q = list(Q = as.list(proper10), rank = NULL, invalid = TRUE),
  sparse = list(Q = Matrix::Matrix(proper10, sparse = TRUE), rank = NULL, invalid = FALSE),
  zero = list(Q = 0 * proper10, rank = NULL, invalid = TRUE))

# ---- hostile values ----------------------------------------------------------

# value generators: function(v) of the original column; `invalid` says the
# result is invalid input for the role it is put in (a covariate, any
# response, or the response of a family with that support).
column_mutations <- list(
  na_one = list(f = function(v) { v[3] <- NA; v }, invalid = c(response = FALSE, covariate = FALSE)),
  all_na = list(f = function(v) v[NA_integer_], invalid = c(response = TRUE, covariate = TRUE)),
  inf = list(f = function(v) { v[5] <- Inf; v }, invalid = c(response = TRUE, covariate = TRUE)),
  minus_inf = list(f = function(v) { v[5] <- -Inf; v }, invalid = c(response = TRUE, covariate = TRUE)),
  nan = list(f = function(v) { v[7] <- NaN; v }, invalid = c(response = FALSE, covariate = FALSE)),
  negative = list(f = function(v) { v[2] <- -3; v }, invalid = c(count = TRUE, nonneg = TRUE)),
  fraction = list(f = function(v) { v[4] <- 2.5; v }, invalid = c(count = TRUE)),
  tiny_fraction = list(f = function(v) { v[4] <- 1e-9; v }, invalid = c(count = TRUE)),
  huge = list(f = function(v) { v[6] <- 1e300; v }, invalid = c(count = TRUE, nonneg = TRUE)),
  huge_all = list(f = function(v) v * 1e300, invalid = c(count = TRUE, nonneg = TRUE)),
  tiny_all = list(f = function(v) v * 1e-300, invalid = c(count = TRUE, gaussian = TRUE, nonneg = TRUE)),
  # a count of 2^31 is inside the count families' support (glm() fits it):
  # checked for crashes and hangs only
  big_count = list(f = function(v) { v[1] <- 2^31; v }, invalid = c()),
  constant = list(f = function(v) rep(v[1], length(v)), invalid = c(gaussian = TRUE, nonneg = TRUE)),
  zero = list(f = function(v) v * 0, invalid = c(gaussian = TRUE, count = TRUE, nonneg = TRUE)),
  factor = list(f = function(v) factor(v), invalid = c(response = TRUE)),
  character = list(f = function(v) as.character(v), invalid = c(response = TRUE)),
  logical = list(f = function(v) v > stats::median(v), invalid = c(count = TRUE, gaussian = TRUE, nonneg = TRUE)),
  date = list(f = function(v) as.Date("2020-01-01") + round(v), invalid = c(response = TRUE)),
  complex = list(f = function(v) as.complex(v), invalid = c(response = TRUE, covariate = TRUE)),
  list_column = list(f = function(v) I(as.list(v)), invalid = c(response = TRUE, covariate = TRUE)))

argument_mutations <- list(
  weights_factor = list(arg = "weights", value = quote(factor(n)), invalid = TRUE),
  weights_negative = list(arg = "weights", value = quote(-n), invalid = TRUE),
  weights_na = list(arg = "weights", value = quote(replace(n, 1, NA)), invalid = FALSE),
  na_action_number = list(arg = "na.action", value = 42, invalid = TRUE),
  subset_none = list(arg = "subset", value = quote(x > 1e9), invalid = TRUE),
  offset_inf = list(arg = "offset", value = quote(replace(x, 1, Inf)), invalid = TRUE),
  threads_huge = list(arg = "control", value = quote(tessivorn_control(threads = 1000)), invalid = TRUE),
  threads_zero = list(arg = "control", value = quote(tessivorn_control(threads = 0)), invalid = TRUE),
  family_bad = list(arg = "family", value = "no_family", invalid = TRUE),
  family_gamma = list(arg = "family", value = quote(Gamma()), invalid = TRUE),
  family_beta = list(arg = "family", value = quote(beta_family()), invalid = TRUE),
  family_truncated = list(arg = "family", value = quote(truncated_poisson()), invalid = TRUE),
  family_function = list(arg = "family", value = quote(function(x) x), invalid = TRUE),
  family_number = list(arg = "family", value = 3, invalid = TRUE),
  data_empty = list(arg = "data", value = quote(d[0, ]), invalid = TRUE),
  data_one_row = list(arg = "data", value = quote(d[1, ]), invalid = TRUE),
  data_two_rows = list(arg = "data", value = quote(d[c(1, 11), ]), invalid = TRUE),
  data_matrix = list(arg = "data", value = quote(as.matrix(d)), invalid = TRUE),
  data_list = list(arg = "data", value = quote(as.list(d)), invalid = FALSE),
  formula_dot = list(arg = "formula", value = quote(y ~ . + (1 | g)), invalid = FALSE),
  formula_no_response = list(arg = "formula", value = quote(~ x + (1 | g)), invalid = TRUE),
  formula_unknown = list(arg = "formula", value = quote(y ~ nowhere + (1 | g)), invalid = TRUE),
  formula_string = list(arg = "formula", value = "y ~ x + (1 | g)", invalid = FALSE),
  start_wrong = list(arg = "start", value = quote(list(beta = 1:5)), invalid = TRUE),
  priors_bad = list(arg = "priors", value = quote(list(sd(g) ~ exp_prior(-1))), invalid = TRUE),
  group_one_level = list(arg = "formula", value = quote(y ~ x + (1 | one)), invalid = TRUE),
  group_per_row = list(arg = "formula", value = quote(y ~ x + (1 | row)), invalid = FALSE),
  # the inner optimiser's other paths: valid, checked for crashes and hangs
  inner_newton = list(arg = "control", value = quote(tessivorn_control(inner = list(method = "newton"))),
                      invalid = FALSE),
  inner_trust = list(arg = "control", value = quote(tessivorn_control(inner = list(method = "trust"))),
                     invalid = FALSE),
  inverse_columns = list(arg = "control",
                         value = quote(tessivorn_control(inner = list(selected.inverse = "columns"))),
                         invalid = FALSE),
  factor_columns = list(arg = "control", value = quote(tessivorn_control(inner = list(factor = "columns"))),
                        invalid = FALSE),
  inner_method_bad = list(arg = "control", value = quote(tessivorn_control(inner = list(method = NA))),
                          invalid = TRUE))

# Calls on a valid fit with one hostile argument.
method_mutations <- list(
  vcov_full_na = quote(vcov(fit, full = NA)),
  confint_level = quote(confint(fit, level = 2)),
  confint_parm = quote(confint(fit, parm = 99)),
  predict_newdata_char = quote(predict(fit, newdata = data.frame(x = "a", g = "1"))),
  predict_newdata_level = quote(predict(fit, newdata = data.frame(x = 0, g = factor(99)))),
  simulate_nsim = quote(simulate(fit, nsim = -1)),
  simulate_nsim_na = quote(simulate(fit, nsim = NA)),
  anova_same = quote(anova(fit, fit)),
  refit_factor = quote(refit(fit, factor(fit$y))),
  refit_short = quote(refit(fit, fit$y[-1])),
  refit_negative = quote(refit(fit, -fit$y)),
  edit_re_terms = quote({ fit$re_terms <- NULL; residuals(fit) }),
  edit_priors = quote({ fit$priors <- list(list(theta = 99, rate = -1)); refit(fit, fit$y) }),
  profile_which = quote(profile(fit, which = "nope")),
  profile_which_number = quote(profile(fit, which = 99)),
  predict_newdata_missing = quote(predict(fit, newdata = data.frame(g = "1"))),
  predict_type = quote(predict(fit, type = "nope")),
  confint_method = quote(confint(fit, method = "nope")),
  bootstrap_zero = quote(bootstrap(fit, nsim = 0)),
  simulate_huge = quote(simulate(fit, nsim = 1e12)),
  refit_na = quote(refit(fit, replace(fit$y, 1, NA))),
  refit_character = quote(refit(fit, as.character(fit$y))),
  ranef_condvar = quote(ranef(fit, condVar = NA)),
  logLik_edited = quote({ fit$parameters <- NULL; logLik(fit) }),
  vcov_edited = quote({ fit$cov_fixed <- "a"; vcov(fit) }))
method_invalid <- setNames(rep(TRUE, length(method_mutations)), names(method_mutations))
# ranef() takes the conditional sds always; an unknown argument is ignored as
# S3 methods ignore `...`
method_invalid[c("anova_same", "refit_na", "logLik_edited", "vcov_edited", "ranef_condvar")] <- FALSE

# Low-level calls with one hostile slot or argument.
lowlevel_mutations <- list(
  y_short = quote({ dd@y <- dd@y[-1]; joint_log_dens(obs_pack(dd), x0) }),
  weights_short = quote({ dd@weights <- dd@weights[-1]; joint_log_dens(obs_pack(dd), x0) }),
  binomial_over = quote({ db <- density_data(y = c(3, 1), X = rep(1, 2), weights = c(1, 1),
                                             density = "binomial_obs"); joint_log_dens(obs_pack(db), 0) }),
  groups_overlap = quote(obs_pack(dd, groups = list(1:4, 3:6))),
  groups_gap = quote(obs_pack(dd, groups = list(1:2, 5:6))),
  x_short = quote(joint_log_dens(obs_pack(dd), x0[-1])),
  x_na = quote(joint_log_dens(obs_pack(dd), replace(x0, 1, NA))),
  x_character = quote(joint_log_dens(obs_pack(dd), as.character(x0))),
  pack_null = quote(joint_log_dens(NULL, x0)),
  pack_list = quote(joint_log_dens(list(1), x0)),
  data_not_s4 = quote(obs_pack(list(y = 1))),
  density_unknown = quote(density_data(y = 1:3, density = "nope")),
  threads_many = quote(assign_threads(obs_pack(dd), 1000)),
  owners_bad = quote(assign_threads(obs_pack(dd), 2, owners = c(1, 3))),
  singular_rank = quote(random_pack(density_data(n_beta = 1, n_gamma = 3, n_theta = 1,
                                                 precision = list(Q = crossprod(diff(diag(3))), rank = 3)),
                                    list(beta = 0, gamma = rep(0, 3), theta = 1))),
  singular_no_rank = quote(random_pack(density_data(n_beta = 1, n_gamma = 3, n_theta = 1,
                                                    precision = list(Q = crossprod(diff(diag(3))))),
                                       list(beta = 0, gamma = rep(0, 3), theta = 1))),
  edited_precision = quote({ re@precision <- list(Q = crossprod(diff(diag(3))), rank = 3)
                             random_pack(re, list(beta = 0, gamma = rep(0, 3), theta = 1)) }),
  trace_na = quote(trace_hinv_t(h, xr, replace(S, 1, NA), cols)),
  trace_unsorted = quote({ S2 <- S; S2@i[1:3] <- rev(S2@i[1:3]); trace_hinv_t(h, xr, S2, cols) }),
  trace_short = quote(trace_hinv_t(h, xr, S[-1, ], cols)),
  trace_x_huge = quote(trace_hinv_t(h, replace(xr, 2, 1e300), S, cols)),
  trace_x_short = quote(trace_hinv_t(h, xr[-1], S, cols)),
  trace_cols_out = quote({ c2 <- cols; c2@i[1] <- 7L; trace_hinv_t(h, xr, S, c2) }),
  trace_cols_many = quote(trace_hinv_t(h, xr, S, cbind(cols, cols))),
  trace_not_pack = quote(trace_hinv_t(list(), xr, S, cols)),
  trace_times_rep = quote(profile_shard_trace3_times(h, xr, S, cols, n_rep = NA)),
  trace_times_warmup = quote(profile_shard_trace3_times(h, xr, S, cols, n_warmup = -1)),
  trace_times_text = quote(profile_shard_trace3_times(h, xr, S, cols, n_rep = "2")),
  inner_opt_nan_start = quote(inner_opt(ad_pack(random_pack(re, list(beta = 0, gamma = rep(0, 3), theta = 1)),
                                                 num_threads = 1), c(0, 1), c(0, NaN, 0))))

type_mutations <- c("factor", "character", "logical", "date", "complex", "list_column")

# Whether a column mutation makes the call's input invalid. Responses built
# by cbind() (binomial, Dirichlet-multinomial) coerce a column's type away,
# so type mutations of those are only checked for crashes and hangs.
column_invalid <- function(inv, role, base, mutation) {
  if (role == "covariate") return(isTRUE(inv["covariate"]))
  cbind_response <- base$family %in% c("binomial", "dirichlet_multinomial")
  if (cbind_response && mutation %in% type_mutations) return(FALSE)
  # the support of the response: real numbers, counts, or (Tweedie) amounts
  # that are zero or positive
  support <- switch(base$family, gaussian = "gaussian", tweedie = "nonneg", "count")
  isTRUE(inv["response"]) || isTRUE(inv[support])
}

# ---- running one call in a child ------------------------------------------

# Elapsed time allowed per unit of CPU time limit: the children run at the
# lowest priority beside other work, so they may get a small share of a core.
wall_factor <- 10
clock_ticks <- suppressWarnings(as.numeric(system("getconf CLK_TCK", intern = TRUE)))
if (length(clock_ticks) != 1L || is.na(clock_ticks)) clock_ticks <- 100

# CPU seconds (user + system, all threads) a running child has used; 0 when
# the process is gone or unreadable.
cpu_seconds <- function(pid) {
  stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE),
                   error = function(e) character(), warning = function(w) character())
  if (length(stat) != 1L) return(0)
  # the fields after the command name, which is in parentheses and may
  # contain blanks; utime and stime are fields 14 and 15
  fields <- strsplit(sub("^.*\\) ", "", stat), " ", fixed = TRUE)[[1L]]
  sum(as.numeric(fields[12:13])) / clock_ticks
}

# Whether a child started at `start` has used up `limit` CPU seconds or
# `wall_factor` times that in elapsed time.
over_limit <- function(pid, start, limit)
  cpu_seconds(pid) > limit ||
    as.numeric(Sys.time() - start, units = "secs") > wall_factor * limit

lowlevel_setup <- function() {
  dd <- density_data(y = c(1, 0, 2, 3, 1, 4), X = rep(1, 6), A = diag(6), n_theta = 1,
                     density = "poisson_obs")
  # a one-shard random-effect pack owned by thread 0, with the square root
  # of an inverse Hessian and the shard's column pattern for the trace
  re <- density_data(n_beta = 1, n_gamma = 3, n_theta = 1, precision = rep(1, 3))
  h <- random_pack(re, list(beta = 0, gamma = rep(0, 3), theta = 1))
  assign_threads(h, 1L)
  S <- Matrix::sparseMatrix(i = c(1, 2, 3, 2, 3, 3), j = c(1, 1, 1, 2, 2, 3),
                            x = c(1, 0.2, 0.1, 0.5, 0.3, 2))
  cols <- methods::as(Matrix::sparseMatrix(i = 1:3, j = rep(1, 3), x = 1, dims = c(3, 1)),
                      "nMatrix")
  list(dd = dd, x0 = c(0.2, rep(0.1, 6), 0), re = re, h = h, S = S, cols = cols,
       xr = c(0, 0.1, -0.2, 0.3, 1))
}

fit_expr <- function(base, formula = base$formula, family = base$family, extra = list())
  as.call(c(list(quote(tessivorn), formula = formula, family = family),
            utils::modifyList(c(list(data = quote(d)), base$args), extra)))

# Starts `expr` in `env` in a forked child, which sends back
# list(outcome, message).
start_isolated <- function(expr, env) {
  mcparallel({
    warned <- character()
    res <- tryCatch(withCallingHandlers({
      eval(expr, env)
      "result"
    }, warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }, message = function(m) invokeRestart("muffleMessage")),
    error = function(e) structure("error", message = conditionMessage(e)))
    if (identical(res, "result") && length(warned))
      res <- structure("warning", message = warned[1L])
    list(outcome = as.character(res), message = attr(res, "message") %||% "")
  }, silent = TRUE)
}

# What a child sent: NULL (it ended without an answer) or a try-error is a
# crash.
child_outcome <- function(r) {
  if (is.null(r) || inherits(r, "try-error"))
    return(list(outcome = "crash", message = paste(format(r), collapse = " ")))
  r
}

stop_child <- function(job, time_limit) {
  tools::pskill(job$pid, tools::SIGKILL)
  mccollect(job, wait = TRUE)
  list(outcome = "hang", message = sprintf("no answer within %g s of CPU time", time_limit))
}

# Runs `expr` alone in a forked child: list(outcome, message).
run_isolated <- function(expr, env, time_limit) {
  job <- start_isolated(expr, env)
  start <- Sys.time()
  repeat {
    got <- mccollect(job, wait = FALSE, timeout = 0.5)
    if (!is.null(got)) return(child_outcome(got[[1L]]))
    if (over_limit(job$pid, start, time_limit)) return(stop_child(job, time_limit))
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# ---- the run ------------------------------------------------------------------

d <- base_data()
d$one <- factor("a")
d$row <- factor(seq_len(nrow(d)))
Q <- proper10

# One mutated call: list(name, expr, invalid, env).
draw_call <- function() {
  env <- new.env(parent = globalenv())
  env$d <- d
  env$Q <- Q
  base_name <- sample(names(base_calls), 1L)
  base <- base_calls[[base_name]]
  if (base$kind == "lowlevel") {
    name <- sample(names(lowlevel_mutations), 1L)
    expr <- bquote({ list2env(lowlevel_setup(), environment()); .(lowlevel_mutations[[name]]) })
    return(list(name = paste("lowlevel", name, sep = "/"), expr = expr, invalid = TRUE, env = env))
  }
  kinds <- c("column", "column", "argument", "method", if (base_name == "gmrf") c("precision", "precision"))
  kind <- sample(kinds, 1L)
  if (kind == "column") {
    mutation <- sample(names(column_mutations), 1L)
    role <- sample(c("response", "covariate"), 1L)
    col <- if (role == "response") base$response else "x"
    env$d[[col]] <- column_mutations[[mutation]]$f(env$d[[col]])
    invalid <- column_invalid(column_mutations[[mutation]]$invalid, role, base, mutation)
    name <- paste(role, mutation, sep = ":")
    expr <- fit_expr(base)
  } else if (kind == "precision") {
    name <- sample(names(precision_mutations), 1L)
    m <- precision_mutations[[name]]
    env$Q <- m$Q
    # a call, not a formula object, so that Q is looked up in `env`
    formula <- if (is.null(m$rank)) quote(y ~ x + gmrf(t, Q))
      else bquote(y ~ x + gmrf(t, Q, rank = .(m$rank)))
    expr <- fit_expr(base, formula = formula)
    invalid <- m$invalid
  } else if (kind == "argument") {
    name <- sample(names(argument_mutations), 1L)
    m <- argument_mutations[[name]]
    expr <- if (m$arg == "formula") fit_expr(base, formula = m$value)
      else if (m$arg == "family") fit_expr(base, family = m$value)
      else fit_expr(base, extra = stats::setNames(list(m$value), m$arg))
    # with a ziformula a truncated family is a hurdle model, whose zero part
    # takes the zeros
    invalid <- m$invalid && !(name == "family_truncated" && !is.null(base$args$ziformula))
  } else {
    name <- sample(names(method_mutations), 1L)
    expr <- bquote({ fit <- .(fit_expr(base)); .(method_mutations[[name]]) })
    # a negative response is valid for the Gaussian family only
    invalid <- method_invalid[[name]] && !(name == "refit_negative" && base$family == "gaussian")
  }
  list(name = paste(base_name, kind, name, sep = "/"), expr = expr, invalid = invalid, env = env)
}

# Fills the S4 method tables and loads the lazily loaded functions once in
# the parent, on one thread (no OpenMP team is started).
warm_up <- function() {
  env <- new.env(parent = globalenv())
  env$d <- d
  env$Q <- Q
  fits <- names(base_calls)[vapply(base_calls, function(b) b$kind == "fit", logical(1))]
  for (name in fits) {
    warned <- character()
    res <- try(withCallingHandlers(eval(fit_expr(base_calls[[name]]), env), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }, message = function(m) invokeRestart("muffleMessage")), silent = TRUE)
    if (inherits(res, "try-error") || length(warned))
      cat(sprintf("fuzz: base call %s is not clean: %s\n", name,
                  if (length(warned)) warned[1L] else conditionMessage(attr(res, "condition"))))
  }
  invisible(try(lowlevel_setup(), silent = TRUE))
}
warm_up()
# after the data and the warm-up, which set or may draw random numbers: the
# calls drawn depend on `seed` alone
set.seed(seed)

counts <- c(crash = 0L, hang = 0L, silent = 0L, error = 0L, warning = 0L, result = 0L)
started <- Sys.time()
# calls finished by an earlier run with this log
logged <- data.frame(k = integer(), outcome = character())
if (nzchar(log_file) && file.exists(log_file) && file.size(log_file) > 0)
  logged <- utils::read.delim(log_file, header = FALSE, quote = "", comment.char = "",
                              col.names = c("k", "outcome", "name", "message"),
                              colClasses = c("integer", "character", "character", "character"))
logged <- logged[logged$k <= n_calls, , drop = FALSE]
for (outcome in logged$outcome) counts[[outcome]] <- counts[[outcome]] + 1L
record <- function(k, call, r) {
  outcome <- if (r$outcome == "result" && call$invalid) "silent" else r$outcome
  counts[[outcome]] <<- counts[[outcome]] + 1L
  if (nzchar(log_file))
    cat(sprintf("%d\t%s\t%s\t%s\n", k, outcome, call$name, gsub("[\t\n]", " ", r$message)),
        file = log_file, append = TRUE)
  if (outcome %in% c("crash", "hang", "silent"))
    cat(sprintf("fuzz %d %s %s: %s\n", k, toupper(outcome), call$name, r$message))
  flush(stdout())
}

# The calls are drawn in order from the seed and run `jobs` at a time; a
# call that reaches the limit is set aside and run again alone at the end.
running <- list()
suspects <- list()
k <- 0L
while (k < n_calls || length(running)) {
  while (k < n_calls && length(running) < jobs) {
    k <- k + 1L
    call <- draw_call()
    if (k %in% logged$k) next
    job <- start_isolated(call$expr, call$env)
    running[[as.character(job$pid)]] <- list(job = job, k = k, call = call, start = Sys.time())
    if (k %% 100L == 0L)
      cat(sprintf("fuzz: %d calls started after %.0f s\n", k,
                  as.numeric(Sys.time() - started, units = "secs")))
  }
  got <- mccollect(lapply(running, `[[`, "job"), wait = FALSE, timeout = 0.2)
  for (pid in names(got)) {
    run <- running[[pid]]
    record(run$k, run$call, child_outcome(got[[pid]]))
    running[[pid]] <- NULL
  }
  for (pid in names(running)) {
    run <- running[[pid]]
    if (over_limit(run$job$pid, run$start, time_limit)) {
      stop_child(run$job, time_limit)
      suspects[[length(suspects) + 1L]] <- run
      running[[pid]] <- NULL
    }
  }
}
for (run in suspects) {
  # only a call that also ignores three times the limit, run alone, hangs
  t0 <- Sys.time()
  r <- run_isolated(run$call$expr, run$call$env, 3 * time_limit)
  if (r$outcome != "hang")
    cat(sprintf("fuzz %d SLOW %s: %s after %.0f s alone\n", run$k, run$call$name, r$outcome,
                as.numeric(Sys.time() - t0, units = "secs")))
  record(run$k, run$call, r)
}
cat(sprintf("fuzz: %d calls (seed %d, limit %g s CPU), %d crashes, %d hangs, %d silent results on invalid input, %d errors, %d warnings, %d results\n",
            n_calls, seed, time_limit, counts[["crash"]], counts[["hang"]], counts[["silent"]],
            counts[["error"]], counts[["warning"]], counts[["result"]]))
