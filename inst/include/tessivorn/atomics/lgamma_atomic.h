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

class atomic_lgamma_ad : public scalar_atomic {
 public:
  atomic_lgamma_ad() : scalar_atomic("lgamma_ad") {}


  bool forward(size_t, const CppAD::vector<bool>&, size_t order_low,
               size_t order_up, const CppAD::vector<double>& taylor_x,
               CppAD::vector<double>& taylor_y) override {
    if (order_up > 4 || taylor_x.size() < order_up + 1) return false;
    double d[scalar_atomic_max_derivative + 1];
    derivatives(taylor_x[0], order_low == 0, order_up, d);
    scalar_taylor_forward(d, order_low, order_up, taylor_x, taylor_y);
    return true;
  }

  bool reverse(size_t, const CppAD::vector<bool>&, size_t order_up,
               const CppAD::vector<double>& taylor_x, const CppAD::vector<double>&,
               CppAD::vector<double>& partial_x,
               const CppAD::vector<double>& partial_y) override {
    if (order_up > 3 || taylor_x.size() < order_up + 1 ||
        partial_y.size() < order_up + 1)
      return false;
    if (taylor_x[0] <= 0.0) {
      // Poles and the sign changes of Gamma: a large finite slope pushes an
      // optimiser back into the domain instead of producing NaN.
      partial_x.resize(order_up + 1);
      for (size_t k = 0; k <= order_up; ++k) partial_x[k] = 0.0;
      partial_x[0] = 10000000000.0 * partial_y[0];
      return true;
    }
    double d[scalar_atomic_max_derivative + 1];
    derivatives(taylor_x[0], false, order_up + 1, d);
    scalar_taylor_reverse(d, order_up, taylor_x, partial_x, partial_y);
    return true;
  }




  ~atomic_lgamma_ad() override {}

 private:
  // d[0] = lgamma(x) when wanted, d[k] = psigamma(x, k - 1) for k = 1..k_max.
  static void derivatives(double x, bool with_value, size_t k_max, double* d) {
    d[0] = with_value ? std::lgamma(x) : 0.0;
    for (size_t k = 1; k <= k_max; ++k)
      d[k] = ::Rf_psigamma(x, static_cast<double>(k - 1));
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
