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

  // d[0] = lgamma(x), d[k] = psigamma(x, k - 1) for k = 1..k_max. For x > 0
  // the polygammas come from one call of R's dpsifn, which psigamma() calls
  // once per order (the evaluations of lgamma's densities spend much of
  // their time there); dpsifn gives (-1)^(n+1) psi^(n)(x) / n!.
  static void derivatives(double x, size_t k_max, double* d) {
    // Densities often ask for lgamma of one argument many times in a row
    // (a shape or precision shared by every observation): the last argument
    // is remembered per thread with the derivatives computed for it.
    thread_local RememberedDerivatives last;
    if (last.recall(x, k_max, d)) return;
    compute(x, k_max, d);
    last.keep(x, k_max, d);
  }

  // Poles and the sign changes of Gamma lie at x <= 0: a large finite slope
  // there pushes an optimiser back into the domain instead of producing NaN.
  static bool differentiable_at(double x) { return x > 0.0; }
  static double outside_domain_slope() { return 1e10; }

 private:
  static void compute(double x, size_t k_max, double* d) {
    d[0] = std::lgamma(x);
    if (k_max == 0) return;
    double scaled[scalar_atomic_max_derivative];
    int underflows = 0, failure = 0;
    if (x > 0.0)
      ::Rf_dpsifn(x, 0, 1, static_cast<int>(k_max), scaled, &underflows, &failure);
    if (!(x > 0.0) || failure != 0) {
      for (size_t k = 1; k <= k_max; ++k)
        d[k] = ::Rf_psigamma(x, static_cast<double>(k - 1));
      return;
    }
    double factorial = 1.0;
    for (size_t n = 0; n < k_max; ++n) {
      if (n > 0) factorial *= static_cast<double>(n);
      d[n + 1] = (n % 2 == 1 ? factorial : -factorial) * scaled[n];
    }
  }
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
