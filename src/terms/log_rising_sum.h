// log of the rising product prod_{h < y} (p + h phi) for a count y >= 1, the
// Dirichlet-multinomial's building block, in constant time for large counts.
#ifndef TESSIVORN_TERMS_LOG_RISING_SUM_H
#define TESSIVORN_TERMS_LOG_RISING_SUM_H

#include <cmath>
#include "terms/linear_predictor.h"

#include <tessivorn/atomics/lgamma_atomic.h>

// Counts up to this size are summed term by term: exact to the last digit
// whatever phi. Beyond it the sum is the log-gamma difference
// y log phi + lgamma(p / phi + y) - lgamma(p / phi), which takes constant
// time and tape size for any count; its cancellation when p / phi is large
// is then small against the y log(p / phi) it computes.
constexpr double kTermwiseMaxCount = 100.0;

// sum_{h < y} log(p + h phi) for one count y >= 1, from log p and log phi.
inline AdDouble log_rising_sum(const AdDouble& log_p, const AdDouble& log_phi, double y) {
  if (y <= kTermwiseMaxCount) {
    AdDouble sum = log_p;
    for (double h = 1.0; h < y; h += 1.0) sum += logspace_add(log_p, std::log(h) + log_phi);
    return sum;
  }
  using tessivorn::detail::lgamma_ad;
  const AdDouble a = CppAD::exp(log_p - log_phi);
  return y * log_phi + lgamma_ad(a + y) - lgamma_ad(a);
}

#endif
