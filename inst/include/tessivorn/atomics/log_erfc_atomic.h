// log(erfc(x)) as a CppAD atomic: stable in the far tails, where erfc
// underflows (x >= 6, asymptotic expansion) or saturates at 2 (x <= -6).
// Forward and reverse to second order.
#ifndef TESSIVORN_ATOMICS_LOG_ERFC_ATOMIC_H
#define TESSIVORN_ATOMICS_LOG_ERFC_ATOMIC_H

#include <tessivorn/common.h>
#include <cmath>
#include "scalar_atomic_support.h"

namespace tessivorn {
namespace detail {

class atomic_log_erfc : public derivative_scalar_atomic<atomic_log_erfc, 3> {
 public:
  atomic_log_erfc() : derivative_scalar_atomic("log_erfc") {}

  // d[0] = log(erfc(x)) and d[1..k_max] (k_max <= 3) in the regime of x.
  static void derivatives(double x, size_t k_max, double* d) {
    if (x >= 6.0) {
      d[0] = asymptotic_value(x);
      d[1] = -2.0 * x - 1.0 / x;
      d[2] = 1.0 / (x * x) - 2.0;
      d[3] = -2.0 / (x * x * x);
      return;
    }
    if (x <= -6.0) {
      d[0] = 0.6931471805599453;  // log(2)
      d[1] = d[2] = d[3] = 0.0;
      return;
    }
    const double g = std::exp(-x * x);
    const double h = std::erfc(x);
    d[0] = h > 0.0 ? std::log(h) : asymptotic_value(x);
    d[1] = -1.1283791670955126 * g / h;  // 2 / sqrt(pi)
    if (k_max < 2) return;
    const double a = 0.5641895835477563 * g - x * h;  // 1 / sqrt(pi)
    const double b = -2.256758334191025 * g;           // -4 / sqrt(pi)
    d[2] = a * b / (h * h);
    if (k_max < 3) return;
    d[3] = (b / (h * h * h)) * (-h * h - 2.0 * x * a * h - a * b);
  }

 private:
  static double asymptotic_value(double x) {
    return -x * x - std::log(x) - 0.5723649429247001;  // log(sqrt(pi))
  }
};

inline atomic_log_erfc& log_erfc_atomic_instance() {
  static atomic_log_erfc op;
  return op;
}

// log(erfc(x)) recorded as one atomic call.
inline CppAD::AD<double> log_erfc(const CppAD::AD<double>& x) {
  return record_scalar_atomic(log_erfc_atomic_instance(), x);
}

}  // namespace detail
}  // namespace tessivorn

#endif
