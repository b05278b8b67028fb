# Controls of the inner trust-region optimiser: names, defaults and the values
# each accepts. They are checked here because the optimiser trusts them: a
# zero iteration limit, a negative step or a NaN tolerance would make it stop
# at once, loop or compare against NaN, and report that as a result.

# kind: "real" (finite), "whole" (whole number), "clamp" (positive, may be Inf),
# "choice" (one of `values`); lower/upper bounds, open or closed.
inner_controls <- list(
  step.size             = list(default = 1,      kind = "real",  lower = 0, open_lower = TRUE),
  min.step.size         = list(default = 1e-8,   kind = "real",  lower = 0, open_lower = TRUE),
  cg.tol                = list(default = 1e-4,   kind = "real",  lower = 0, open_lower = TRUE),
  grad.tol              = list(default = 0.001,  kind = "real",  lower = 0, open_lower = TRUE),
  report.freq           = list(default = 0L,     kind = "whole", lower = 0),
  report.level          = list(default = 0L,     kind = "whole", lower = 0),
  header.freq           = list(default = 10L,    kind = "whole", lower = 1),
  report.precision      = list(default = 6L,     kind = "whole", lower = 1, upper = 22),
  maxit                 = list(default = 100L,   kind = "whole", lower = 1),
  contract.factor       = list(default = 0.5,    kind = "real",  lower = 0, upper = 1,
                               open_lower = TRUE, open_upper = TRUE),
  expand.factor         = list(default = 3,      kind = "real",  lower = 1, open_lower = TRUE),
  contract.threshold    = list(default = 0.25,   kind = "real",  lower = 0, upper = 1),
  expand.threshold.rad  = list(default = 0.8,    kind = "real",  lower = 0, upper = 1),
  expand.threshold.ap   = list(default = 0.75,   kind = "real",  lower = 0, upper = 1),
  function.scale.factor = list(default = 1,      kind = "real",  lower = 0, open_lower = TRUE),
  precond.refresh       = list(default = 1L,     kind = "whole", lower = 1),
  precond.ID            = list(default = 1L,     kind = "whole", lower = 0, upper = 1),
  trust.iter            = list(default = 4000L,  kind = "whole", lower = 1),
  restart.gamma.clamp   = list(default = Inf,    kind = "clamp", lower = 0, open_lower = TRUE),
  selected.inverse      = list(default = "auto", kind = "choice",
                               values = c("auto", "supernodal", "columns")),
  factor                = list(default = "auto", kind = "choice",
                               values = c("auto", "supernodal", "columns")),
  method                = list(default = "auto", kind = "choice",
                               values = c("auto", "newton", "trust"))
)

# The range of a control, as text for messages.
control_range <- function(spec) {
  lo <- if (is.null(spec$lower)) "" else
    sprintf("%s %s", if (isTRUE(spec$open_lower)) ">" else ">=", format(spec$lower))
  hi <- if (is.null(spec$upper)) "" else
    sprintf("%s %s", if (isTRUE(spec$open_upper)) "<" else "<=", format(spec$upper))
  paste(c(lo, hi)[nzchar(c(lo, hi))], collapse = " and ")
}

check_control_value <- function(value, name, spec, call) {
  if (spec$kind == "choice") {
    if (!is.character(value) || length(value) != 1L || !value %in% spec$values)
      abort(call, "control$%s must be one of %s, not %s", name,
            paste0('"', spec$values, '"', collapse = ", "), paste(value, collapse = ", "))
    return(value)
  }
  what <- switch(spec$kind, real = "a finite number", whole = "a whole number",
                 clamp = "a number (Inf for none)")
  bad <- function() abort(call, "control$%s must be %s %s, not %s", name, what,
                          control_range(spec), paste(format(value), collapse = ", "))
  if (!is.numeric(value) || length(value) != 1L || is.na(value)) bad()
  if (spec$kind != "clamp" && !is.finite(value)) bad()
  if (spec$kind == "whole" && (value != round(value) || abs(value) > .Machine$integer.max))
    bad()
  if (!is.null(spec$lower) &&
      (value < spec$lower || (isTRUE(spec$open_lower) && value == spec$lower))) bad()
  if (!is.null(spec$upper) &&
      (value > spec$upper || (isTRUE(spec$open_upper) && value == spec$upper))) bad()
  if (spec$kind == "whole") as.integer(value) else as.double(value)
}

# A named list of controls -> the complete list with defaults filled in;
# `defaults` (a named list) replaces the optimiser's own defaults.
check_control <- function(control, call, defaults = list()) {
  if (is.null(control)) control <- list()
  if (!is.list(control) || is.data.frame(control) || isS4(control))
    abort(call, "control must be a list, not %s", describe_value(control))
  if (length(control) && (is.null(names(control)) || any(names(control) == "")))
    abort(call, "control elements must be named")
  constraints <- control[["constraints"]]
  control[["constraints"]] <- NULL
  unknown <- setdiff(names(control), names(inner_controls))
  if (length(unknown))
    abort(call, "unknown control %s; the controls are %s",
          paste0('"', unknown, '"', collapse = ", "),
          paste(names(inner_controls), collapse = ", "))
  if (anyDuplicated(names(control)))
    abort(call, "control$%s is given twice", names(control)[anyDuplicated(names(control))])
  out <- lapply(inner_controls, `[[`, "default")
  out[names(defaults)] <- defaults
  for (name in names(control))
    out[[name]] <- check_control_value(control[[name]], name, inner_controls[[name]], call)
  if (out$min.step.size > out$step.size)
    abort(call, "control$min.step.size (%s) must not exceed control$step.size (%s)",
          format(out$min.step.size), format(out$step.size))
  if (inherits(constraints, "inner_constraints")) {
    # built by the front end from its terms (model_constraints())
    out$constraints <- constraints
  } else if (!is.null(constraints)) {
    A <- if (is.list(constraints)) constraints$A
    # the number of random effects is checked against the pack later
    n <- if (is.null(dim(A))) length(A) else ncol(A)
    out$constraints <- check_linear_constraints(constraints, "control$constraints", n,
                                                "there are %d random effects",
                                                function(fmt, ...) abort(call, fmt, ...))
  }
  out
}
