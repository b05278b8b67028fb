// log Gamma(x) as a CppAD atomic with derivatives from R's polygamma
// functions: forward Taylor coefficients to order 4, reverse to order 3, so
// third-derivative traces of terms with lgamma stay exact.
#ifndef TESSIVORN_ATOMICS_LGAMMA_ATOMIC_H
#define TESSIVORN_ATOMICS_LGAMMA_ATOMIC_H

#include <tessivorn/common.h>
#include <Rmath.h>
#include <cmath>
#include "scalar_atomic_support.h"

namespace tessivorn {
namespace detail {

class atomic_lgamma_ad : public derivative_scalar_atomic<atomic_lgamma_ad, 4> {
 public:
  atomic_lgamma_ad() : derivative_scalar_atomic("lgamma_ad") {}

  // d[0] = lgamma(x), d[k] = psigamma(x, k - 1) for k = 1..k_max.
  static void derivatives(double x, size_t k_max, double* d) {
    d[0] = std::lgamma(x);
    for (size_t k = 1; k <= k_max; ++k)
      d[k] = ::Rf_psigamma(x, static_cast<double>(k - 1));
  }

  // Poles and the sign changes of Gamma lie at x <= 0: a large finite slope
  // there pushes an optimiser back into the domain instead of producing NaN.
  static bool differentiable_at(double x) { return x > 0.0; }
  static double outside_domain_slope() { return 1e10; }
};

inline atomic_lgamma_ad& lgamma_atomic_instance() {
  static atomic_lgamma_ad op;
  return op;
}

// log Gamma(x) recorded as one atomic call.
inline CppAD::AD<double> lgamma_ad(const CppAD::AD<double>& x) {
  return record_scalar_atomic(lgamma_atomic_instance(), x);
}

}  // namespace detail
}  // namespace tessivorn

#endif
