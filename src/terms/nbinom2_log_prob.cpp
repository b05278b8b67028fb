/*
 * Computes the size-parameterised negative-binomial log probability, with log(1 + mu/size) from
 * log1p_exp; log f(0) = -size log(1 + mu/size) always goes to log_prob_zero and alone answers y =
 * 0.
 */
#include "terms/nbinom2_log_prob.h"

#include <tessivorn/atomics/lgamma_atomic.h>

#include <cmath>

#include "terms/linear_predictor.h"

AdDouble nbinom2_log_prob(double y, const AdDouble& eta, const AdDouble& log_size,
                          AdDouble& log_prob_zero) {
  using tessivorn::detail::lgamma_ad;
  const AdDouble size = CppAD::exp(log_size);
  const AdDouble log1p_mu_size = log1p_exp(eta - log_size);
  log_prob_zero = -size * log1p_mu_size;
  if (y == 0.0) return log_prob_zero;
  return log_prob_zero + lgamma_ad(y + size) - lgamma_ad(size) - std::lgamma(y + 1.0) +
         y * (eta - log_size - log1p_mu_size);
}
