// Taylor propagation, adjoints, sparsity and type rules shared by the
// one-argument, one-result atomic functions (lgamma_ad, log_erfc, log_pnorm). Each atomic
// supplies its derivatives d[1..k] at the expansion point; these helpers turn
// them into Taylor coefficients and partials up to fourth order.
#ifndef TESSIVORN_ATOMICS_SCALAR_ATOMIC_SUPPORT_H
#define TESSIVORN_ATOMICS_SCALAR_ATOMIC_SUPPORT_H

#include <tessivorn/common.h>
#include <algorithm>
#include <cstring>
#include <string>

namespace tessivorn {
namespace detail {

// Highest derivative order any scalar atomic supplies.
constexpr size_t scalar_atomic_max_derivative = 4;

// Taylor coefficients y(order_low .. order_up) of f(x(t)) from the value d[0]
// and the derivatives d[1..order_up] at x(0). order_up must be <= 4 and
// taylor_x must hold order_up + 1 coefficients.
inline void scalar_taylor_forward(const double* d, size_t order_low,
                                  size_t order_up,
                                  const CppAD::vector<double>& taylor_x,
                                  CppAD::vector<double>& taylor_y) {
  taylor_y.resize(order_up + 1);
  const double x1 = order_up >= 1 ? taylor_x[1] : 0.0;
  for (size_t k = order_low; k <= order_up; ++k) {
    switch (k) {
      case 0:
        taylor_y[0] = d[0];
        break;
      case 1:
        taylor_y[1] = d[1] * x1;
        break;
      case 2:
        taylor_y[2] = 0.5 * d[2] * x1 * x1 + d[1] * taylor_x[2];
        break;
      case 3:
        taylor_y[3] = d[2] * x1 * taylor_x[2] + d[1] * taylor_x[3] +
                      d[3] * x1 * x1 * x1 / 6.0;
        break;
      case 4: {
        const double x2 = taylor_x[2];
        taylor_y[4] = d[1] * taylor_x[4] + d[2] * (x1 * taylor_x[3] + 0.5 * x2 * x2) +
                      0.5 * d[3] * x2 * x1 * x1 + d[4] * x1 * x1 * x1 * x1 / 24.0;
        break;
      }
    }
  }
}

// Adjoints of the coefficients x(0 .. order_up) given the partials of
// y(0 .. order_up); needs d[1 .. order_up + 1]. order_up must be <= 3.
inline void scalar_taylor_reverse(const double* d, size_t order_up,
                                  const CppAD::vector<double>& taylor_x,
                                  CppAD::vector<double>& partial_x,
                                  const CppAD::vector<double>& partial_y) {
  partial_x.resize(order_up + 1);
  for (size_t k = 0; k <= order_up; ++k) partial_x[k] = 0.0;
  const double x1 = order_up >= 1 ? taylor_x[1] : 0.0;
  const double x2 = order_up >= 2 ? taylor_x[2] : 0.0;
  const double x3 = order_up >= 3 ? taylor_x[3] : 0.0;
  const double py0 = partial_y[0];
  const double py1 = order_up >= 1 ? partial_y[1] : 0.0;
  const double py2 = order_up >= 2 ? partial_y[2] : 0.0;
  const double py3 = order_up >= 3 ? partial_y[3] : 0.0;

  double px0 = py0 * d[1];
  if (order_up >= 1) px0 += py1 * d[2] * x1;
  if (order_up >= 2) px0 += py2 * (d[2] * x2 + 0.5 * d[3] * x1 * x1);
  if (order_up >= 3)
    px0 += py3 * (d[4] * x1 * x1 * x1 / 6.0 + d[3] * x1 * x2 + d[2] * x3);
  partial_x[0] = px0;
  if (order_up >= 1) {
    double px1 = py1 * d[1];
    if (order_up >= 2) px1 += py2 * d[2] * x1;
    if (order_up >= 3) px1 += py3 * (0.5 * d[3] * x1 * x1 + d[2] * x2);
    partial_x[1] = px1;
  }
  if (order_up >= 2) {
    double px2 = py2 * d[1];
    if (order_up >= 3) px2 += py3 * d[2] * x1;
    partial_x[2] = px2;
  }
  if (order_up >= 3) partial_x[3] = py3 * d[1];
}

// The value and derivatives d[0..k] of a scalar function at the argument
// last computed (compared bit for bit), for atomics that remember them.
class RememberedDerivatives {
 public:
  bool recall(double x, size_t k_max, double* d) const {
    if (!valid || k_max > k || std::memcmp(&x, &at, sizeof x) != 0) return false;
    std::copy(value, value + k_max + 1, d);
    return true;
  }
  void keep(double x, size_t k_max, const double* d) {
    at = x;
    k = k_max;
    std::copy(d, d + k_max + 1, value);
    valid = true;
  }

 private:
  bool valid = false;
  double at = 0.0;
  size_t k = 0;
  double value[scalar_atomic_max_derivative + 1] = {0.0, 0.0, 0.0, 0.0, 0.0};
};

// The result is as variable as the argument, but never "identically zero":
// f(0) need not be 0.
inline bool scalar_for_type(const CppAD::vector<CppAD::ad_type_enum>& type_x,
                            CppAD::vector<CppAD::ad_type_enum>& type_y) {
  if (type_x.size() != 1 || type_y.size() != 1) return false;
  type_y[0] = std::max(type_x[0], CppAD::constant_enum);
  return true;
}

inline bool scalar_rev_depend(CppAD::vector<bool>& depend_x,
                              const CppAD::vector<bool>& depend_y) {
  if (depend_y.size() != 1) return false;
  depend_x.resize(1);
  depend_x[0] = depend_y[0];
  return true;
}

inline bool scalar_jac_sparsity(const CppAD::vector<bool>& ident_zero_x,
                                const CppAD::vector<bool>& select_x,
                                const CppAD::vector<bool>& select_y,
                                CppAD::sparse_rc<CppAD::vector<size_t> >& pattern_out) {
  if (select_x.size() != 1 || select_y.size() != 1) return false;
  const bool zero = ident_zero_x.size() == 1 && ident_zero_x[0];
  const bool entry = select_x[0] && select_y[0] && !zero;
  pattern_out.resize(1, 1, entry ? 1 : 0);
  if (entry) pattern_out.set(0, 0, 0);
  return true;
}

inline bool scalar_hes_sparsity(const CppAD::vector<bool>& select_x,
                                const CppAD::vector<bool>& select_y,
                                CppAD::sparse_rc<CppAD::vector<size_t> >& pattern_out) {
  if (select_x.size() != 1 || select_y.size() != 1) return false;
  const bool entry = select_x[0] && select_y[0];
  pattern_out.resize(1, 1, entry ? 1 : 0);
  if (entry) pattern_out.set(0, 0, 0);
  return true;
}

// Base of the one-argument, one-result atomics: the result's type follows the
// argument's, and the Jacobian and Hessian patterns are the 1 x 1 pattern.
// Derived classes supply the values and derivatives (forward, reverse).
class scalar_atomic : public CppAD::atomic_four<double> {
 public:
  explicit scalar_atomic(const std::string& name) : CppAD::atomic_four<double>(name) {}

  bool for_type(size_t, const CppAD::vector<CppAD::ad_type_enum>& type_x,
                CppAD::vector<CppAD::ad_type_enum>& type_y) override {
    return scalar_for_type(type_x, type_y);
  }

  bool jac_sparsity(size_t, bool, const CppAD::vector<bool>& ident_zero_x,
                    const CppAD::vector<bool>& select_x,
                    const CppAD::vector<bool>& select_y,
                    CppAD::sparse_rc<CppAD::vector<size_t> >& pattern_out) override {
    return scalar_jac_sparsity(ident_zero_x, select_x, select_y, pattern_out);
  }

  bool hes_sparsity(size_t, const CppAD::vector<bool>& select_x,
                    const CppAD::vector<bool>& select_y,
                    CppAD::sparse_rc<CppAD::vector<size_t> >& pattern_out) override {
    return scalar_hes_sparsity(select_x, select_y, pattern_out);
  }

  bool rev_depend(size_t, const CppAD::vector<bool>&, CppAD::vector<bool>& depend_x,
                  const CppAD::vector<bool>& depend_y) override {
    return scalar_rev_depend(depend_x, depend_y);
  }

  ~scalar_atomic() override {}
};

// A scalar atomic whose Derived::derivatives(x, k_max, d) fills the value
// d[0] and the derivatives d[1..k_max], k_max <= 4, at x: forward Taylor
// coefficients to order ForwardMax, reverse to order ForwardMax - 1.
// A Derived that is not differentiable everywhere hides differentiable_at()
// and outside_domain_slope(): there, reverse mode gives the first-order
// partial that slope and zero beyond it.
template <class Derived, size_t ForwardMax>
class derivative_scalar_atomic : public scalar_atomic {
 public:
  explicit derivative_scalar_atomic(const std::string& name) : scalar_atomic(name) {}

  static bool differentiable_at(double) { return true; }
  static double outside_domain_slope() { return 0.0; }

  bool forward(size_t, const CppAD::vector<bool>&, size_t order_low, size_t order_up,
               const CppAD::vector<double>& taylor_x,
               CppAD::vector<double>& taylor_y) override {
    if (order_up > ForwardMax || taylor_x.size() < order_up + 1) return false;
    double d[scalar_atomic_max_derivative + 1] = {0.0, 0.0, 0.0, 0.0, 0.0};
    Derived::derivatives(taylor_x[0], order_up, d);
    scalar_taylor_forward(d, order_low, order_up, taylor_x, taylor_y);
    return true;
  }

  bool reverse(size_t, const CppAD::vector<bool>&, size_t order_up,
               const CppAD::vector<double>& taylor_x, const CppAD::vector<double>&,
               CppAD::vector<double>& partial_x,
               const CppAD::vector<double>& partial_y) override {
    if (order_up + 1 > ForwardMax || taylor_x.size() < order_up + 1 ||
        partial_y.size() < order_up + 1)
      return false;
    if (!Derived::differentiable_at(taylor_x[0])) {
      partial_x.resize(order_up + 1);
      for (size_t k = 0; k <= order_up; ++k) partial_x[k] = 0.0;
      partial_x[0] = Derived::outside_domain_slope() * partial_y[0];
      return true;
    }
    double d[scalar_atomic_max_derivative + 1] = {0.0, 0.0, 0.0, 0.0, 0.0};
    Derived::derivatives(taylor_x[0], order_up + 1, d);
    scalar_taylor_reverse(d, order_up, taylor_x, partial_x, partial_y);
    return true;
  }
};

// Records one call of a scalar atomic on the active tape and returns its result.
inline CppAD::AD<double> record_scalar_atomic(scalar_atomic& op,
                                              const CppAD::AD<double>& x) {
  CppAD::vector<CppAD::AD<double> > ax(1), ay(1);
  ax[0] = x;
  op(0, ax, ay);
  return ay[0];
}

}  // namespace detail
}  // namespace tessivorn

#endif
