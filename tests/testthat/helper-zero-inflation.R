# Log probability of zero-inflated counts y from the logit zeta of the
# zero-inflation probability and log f, the count density's log probability
# of each y, computed in R independently of the compiled densities.
zi_log_prob <- function(y, zeta, log_f) {
  log_p <- stats::plogis(zeta, log.p = TRUE)
  log_q <- stats::plogis(zeta, lower.tail = FALSE, log.p = TRUE)
  m <- pmax(log_p, log_q + log_f)
  at_zero <- m + log(exp(log_p - m) + exp(log_q + log_f - m))
  ifelse(y == 0, at_zero, log_q + log_f)
}
