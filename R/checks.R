# Argument checks shared by the exported functions. Every check raises an R
# error attributed to the user's call, before anything reaches compiled code,
# so that nothing the library indexes with can be out of range.

abort <- function(call, fmt, ...) {
  msg <- if (...length()) sprintf(fmt, ...) else fmt
  stop(simpleError(msg, call))
}

describe_value <- function(x) {
  if (is.null(x)) "NULL" else class(x)[1L]
}

check_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    abort(call, "%s must be TRUE or FALSE", arg)
  x
}

is_whole <- function(x) {
  is.numeric(x) && !anyNA(x) && all(is.finite(x)) && all(x == round(x))
}

# A single whole number >= min, returned as integer.
check_count <- function(x, arg, call, min = 1L) {
  if (!is.numeric(x) || length(x) != 1L || !is_whole(x) || x < min ||
      x > .Machine$integer.max)
    abort(call, "%s must be a single whole number >= %d", arg, as.integer(min))
  as.integer(x)
}

# Numeric vector without NA (and, when finite = TRUE, without infinities),
# optionally of a given length; returned as double.
check_numeric <- function(x, arg, call, len = NULL, finite = TRUE) {
  if (!is.numeric(x))
    abort(call, "%s must be a numeric vector, not %s", arg, describe_value(x))
  if (!is.null(len) && length(x) != len)
    abort(call, "%s must have length %d, not %d", arg, as.integer(len), length(x))
  if (anyNA(x))
    abort(call, "%s must not contain NA", arg)
  if (finite && !all(is.finite(x)))
    abort(call, "%s must not contain infinite values", arg)
  as.double(x)
}

# 1-based indices into 1..n, returned 0-based as integer.
check_indices <- function(x, arg, n, call) {
  if (!is.numeric(x) || !is.null(dim(x)))
    abort(call, "%s must be a vector of whole numbers, not %s", arg,
          describe_value(x))
  if (anyNA(x))
    abort(call, "%s contains NA at position %d", arg, which(is.na(x))[1L])
  if (!is_whole(x))
    abort(call, "%s must hold whole numbers", arg)
  bad <- which(x < 1 | x > n)
  if (length(bad))
    abort(call, "%s[%d] = %s is outside 1..%d", arg, bad[1L],
          format(x[bad[1L]]), as.integer(n))
  as.integer(x) - 1L
}
