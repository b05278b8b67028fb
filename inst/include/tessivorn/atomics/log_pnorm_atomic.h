// log Phi(x), the log of the standard normal distribution function, as a
// CppAD atomic: R's pnorm in log scale keeps both tails exact (log Phi(-40)
// is -804.6, where Phi itself underflows). With the inverse Mills ratio
// r = phi(x) / Phi(x), the derivatives are r, -r (x + r) and their
// derivatives; forward Taylor coefficients to order 4, reverse to order 3.
#ifndef TESSIVORN_ATOMICS_LOG_PNORM_ATOMIC_H
#define TESSIVORN_ATOMICS_LOG_PNORM_ATOMIC_H

#include <Rmath.h>
#include <tessivorn/common.h>

#include <cmath>

#include "scalar_atomic_support.h"

namespace tessivorn {
namespace detail {

class atomic_log_pnorm : public derivative_scalar_atomic<atomic_log_pnorm, 4> {
 public:
  atomic_log_pnorm() : derivative_scalar_atomic("log_pnorm") {}

  // d[0] = log Phi(x), d[k] its k-th derivative, k = 1..4.
  static void derivatives(double x, size_t, double* d) {
    d[0] = ::Rf_pnorm5(x, 0.0, 1.0, 1, 1);
    const double r = std::exp(::Rf_dnorm4(x, 0.0, 1.0, 1) - d[0]);
    d[1] = r;
    d[2] = -r * (x + r);
    d[3] = -(d[2] * (x + r) + r * (1.0 + d[2]));
    d[4] = -(d[3] * (x + 2.0 * r) + 2.0 * d[2] * (1.0 + d[2]));
  }
};

inline atomic_log_pnorm& log_pnorm_atomic_instance() {
  static atomic_log_pnorm op;
  return op;
}

// log Phi(x) recorded as one atomic call.
inline CppAD::AD<double> log_pnorm(const CppAD::AD<double>& x) {
  return record_scalar_atomic(log_pnorm_atomic_instance(), x);
}

}  // namespace detail
}  // namespace tessivorn

#endif
