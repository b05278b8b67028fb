# Hostile-input fuzzing of tessivorn(), its methods and the low-level API.
#
# Every call is one mutation of a valid call (one argument, one data column
# or one slot replaced by a hostile value) and runs in its own forked child
# process with a time limit, so that a crash or a hang costs that call only.
# The parent process only loads the package and prepares data: it never
# starts OpenMP threads, which a forked child could not use.
#
# Usage (one command, fixed seed; takes long, run it niced):
#   R_LIBS=/tmp/tsv-lib-<name> nice -n 19 Rscript tools/fuzz.R [n_calls] [seed] [time_limit_s]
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

# ---- valid base calls ------------------------------------------------------

base_data <- function() {
  set.seed(1)
  d <- data.frame(g = factor(rep(1:6, each = 10)), x = rnorm(60))
  d$y <- rpois(60, exp(.5 + .4 * d$x + rnorm(6, sd = .5)[d$g]))
  d$n <- d$y + rpois(60, 3)
  d$z <- 1 + d$x + rnorm(6)[d$g] + rnorm(60)
  m <- t(rmultinom(60, 20, c(.2, .3, .5)))
  d$c1 <- m[, 1]
  d$c2 <- m[, 2]
  d$c3 <- m[, 3]
  d$t <- rep(1:10, 6)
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
  nbinom2 = fit_call(y ~ x + (1 | g), "nbinom2", "y"),
  slopes = fit_call(z ~ x + (x || g), "gaussian", "z"),
  dm = fit_call(cbind(c1, c2, c3) ~ x + (1 | g), "dirichlet_multinomial", "c1"),
  rw1 = fit_call(y ~ x + rw1(t), "poisson", "y"),
  lowlevel = list(kind = "lowlevel"))

# ---- hostile values ----------------------------------------------------------

# value generators: function(v) of the original column; `invalid` says the
# result is invalid input for the role it is put in.
column_mutations <- list(
  na_one = list(f = function(v) { v[3] <- NA; v }, invalid = c(response = FALSE, covariate = FALSE)),
  all_na = list(f = function(v) v[NA_integer_], invalid = c(response = TRUE, covariate = TRUE)),
  inf = list(f = function(v) { v[5] <- Inf; v }, invalid = c(response = TRUE, covariate = TRUE)),
  minus_inf = list(f = function(v) { v[5] <- -Inf; v }, invalid = c(response = TRUE, covariate = TRUE)),
  nan = list(f = function(v) { v[7] <- NaN; v }, invalid = c(response = FALSE, covariate = FALSE)),
  negative = list(f = function(v) { v[2] <- -3; v }, invalid = c(count = TRUE)),
  fraction = list(f = function(v) { v[4] <- 2.5; v }, invalid = c(count = TRUE)),
  tiny_fraction = list(f = function(v) { v[4] <- 1e-9; v }, invalid = c(count = TRUE)),
  huge = list(f = function(v) { v[6] <- 1e300; v }, invalid = c(count = TRUE)),
  huge_all = list(f = function(v) v * 1e300, invalid = c(count = TRUE)),
  tiny_all = list(f = function(v) v * 1e-300, invalid = c(count = TRUE, gaussian = TRUE)),
  big_count = list(f = function(v) { v[1] <- 2^31; v }, invalid = c(count = TRUE)),
  constant = list(f = function(v) rep(v[1], length(v)), invalid = c(gaussian = TRUE)),
  zero = list(f = function(v) v * 0, invalid = c(gaussian = TRUE, count = TRUE)),
  factor = list(f = function(v) factor(v), invalid = c(response = TRUE)),
  character = list(f = function(v) as.character(v), invalid = c(response = TRUE)),
  logical = list(f = function(v) v > stats::median(v), invalid = c(count = TRUE, gaussian = TRUE)),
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
  group_per_row = list(arg = "formula", value = quote(y ~ x + (1 | row)), invalid = FALSE))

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
  profile_which = quote(profile(fit, which = "nope")))
method_invalid <- setNames(rep(TRUE, length(method_mutations)), names(method_mutations))
method_invalid["anova_same"] <- FALSE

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
                                    list(beta = 0, gamma = rep(0, 3), theta = 1))))

type_mutations <- c("factor", "character", "logical", "date", "complex", "list_column")

# Whether a column mutation makes the call's input invalid. Responses built
# by cbind() (binomial, Dirichlet-multinomial) coerce a column's type away,
# so type mutations of those are only checked for crashes and hangs.
column_invalid <- function(inv, role, base, mutation) {
  if (role == "covariate") return(isTRUE(inv["covariate"]))
  cbind_response <- base$family %in% c("binomial", "dirichlet_multinomial")
  if (cbind_response && mutation %in% type_mutations) return(FALSE)
  is_count <- base$family != "gaussian"
  isTRUE(inv["response"]) || is_count && isTRUE(inv["count"]) ||
    !is_count && isTRUE(inv["gaussian"])
}

# ---- running one call in a child ------------------------------------------

lowlevel_setup <- function() {
  dd <- density_data(y = c(1, 0, 2, 3, 1, 4), X = rep(1, 6), A = diag(6), n_theta = 1,
                     density = "poisson_obs")
  list(dd = dd, x0 = c(0.2, rep(0.1, 6), 0))
}

fit_expr <- function(base, formula = base$formula, family = base$family, extra = list())
  as.call(c(list(quote(tessivorn), formula = formula, data = quote(d), family = family),
            utils::modifyList(base$args, extra)))

# Runs `expr` in `env` in a forked child: list(outcome, message).
run_isolated <- function(expr, env, time_limit) {
  job <- mcparallel({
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
  got <- mccollect(job, wait = FALSE, timeout = time_limit)
  if (is.null(got)) {
    tools::pskill(job$pid, tools::SIGKILL)
    mccollect(job, wait = TRUE)
    return(list(outcome = "hang", message = sprintf("no answer within %g s", time_limit)))
  }
  r <- got[[1L]]
  if (is.null(r) || inherits(r, "try-error"))
    return(list(outcome = "crash", message = paste(format(r), collapse = " ")))
  r
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# ---- the run ------------------------------------------------------------------

set.seed(seed)
d <- base_data()
d$one <- factor("a")
d$row <- factor(seq_len(nrow(d)))

counts <- c(crash = 0L, hang = 0L, silent = 0L, error = 0L, warning = 0L, result = 0L)
started <- Sys.time()
for (k in seq_len(n_calls)) {
  env <- new.env(parent = globalenv())
  env$d <- d
  base_name <- sample(names(base_calls), 1L)
  base <- base_calls[[base_name]]
  if (base$kind == "lowlevel") {
    setup <- lowlevel_setup()
    list2env(setup, env)
    name <- sample(names(lowlevel_mutations), 1L)
    expr <- lowlevel_mutations[[name]]
    invalid <- TRUE
  } else {
    kind <- sample(c("column", "column", "argument", "method"), 1L)
    if (kind == "column") {
      mutation <- sample(names(column_mutations), 1L)
      role <- sample(c("response", "covariate"), 1L)
      col <- if (role == "response") base$response else "x"
      env$d[[col]] <- column_mutations[[mutation]]$f(env$d[[col]])
      invalid <- column_invalid(column_mutations[[mutation]]$invalid, role, base, mutation)
      name <- paste(role, mutation, sep = ":")
      expr <- fit_expr(base)
    } else if (kind == "argument") {
      name <- sample(names(argument_mutations), 1L)
      m <- argument_mutations[[name]]
      expr <- if (m$arg == "formula") fit_expr(base, formula = m$value)
        else if (m$arg == "family") fit_expr(base, family = m$value)
        else fit_expr(base, extra = stats::setNames(list(m$value), m$arg))
      invalid <- m$invalid
    } else {
      name <- sample(names(method_mutations), 1L)
      expr <- bquote({ fit <- .(fit_expr(base)); .(method_mutations[[name]]) })
      invalid <- method_invalid[[name]]
    }
    name <- paste(base_name, kind, name, sep = "/")
  }
  r <- run_isolated(expr, env, time_limit)
  outcome <- if (r$outcome == "result" && invalid) "silent" else r$outcome
  counts[[outcome]] <- counts[[outcome]] + 1L
  if (outcome %in% c("crash", "hang", "silent"))
    cat(sprintf("fuzz %d %s %s: %s\n", k, toupper(outcome), name, r$message))
  if (k %% 100L == 0L)
    cat(sprintf("fuzz: %d calls after %.0f s\n", k,
                as.numeric(Sys.time() - started, units = "secs")))
}
cat(sprintf("fuzz: %d calls, %d crashes, %d hangs, %d silent results on invalid input, %d errors, %d warnings, %d results\n",
            n_calls, counts[["crash"]], counts[["hang"]], counts[["silent"]], counts[["error"]],
            counts[["warning"]], counts[["result"]]))
