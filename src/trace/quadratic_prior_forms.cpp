#include "trace/quadratic_prior_forms.h"

#include <algorithm>
#include <cmath>

#include "parallel/eval_guard.h"

QuadraticPriorForms::QuadraticPriorForms(AdTape& tape, const std::vector<char>& is_gamma)
    : tape_(tape), is_gamma_(is_gamma), point_(tape.x_local), unit_(1) {
  unit_[0] = 1.0;
}

void QuadraticPriorForms::add_gradient(double weight, double* acc) {
  tape_.fun.Forward(0, point_, tessivorn_trace_stream());
  const AdDblVec grad = tape_.fun.Reverse(1, unit_);
  const size_t n = tape_.fun.Domain();
  const bool mapped = tape_.mapped();
  for (size_t i = 0; i < n; ++i)
    if (!is_gamma_[i]) acc[mapped ? tape_.local_to_global[i] : i] += weight * grad[i];
}

void QuadraticPriorForms::add(const AdDblVec& dir, double weight, double* acc) {
  const size_t n = tape_.fun.Domain();
  double largest = 0.0;
  bool finite = true;
  for (size_t i = 0; i < n; ++i) {
    if (!is_gamma_[i]) continue;
    const double size = std::fabs(dir[i]);
    if (std::isfinite(size))
      largest = std::max(largest, size);
    else
      finite = false;
  }
  if (finite && largest == 0.0) return;
  // f(s d) - f(0) = s^2 q(d). The difference is taken at s d with entries
  // near 2^10, so that the quadratic part outweighs the log normalising
  // constant's gradient, which the difference removes; s is a power of two,
  // so the scaling itself is exact. A non-finite direction is swept as it is,
  // so that it reaches the result.
  const int exponent =
      finite ? std::clamp(10 - std::ilogb(largest), -500, 500) : 0;
  const double s = std::ldexp(1.0, exponent);
  const double scaled_weight = std::ldexp(weight, -2 * exponent);
  for (size_t i = 0; i < n; ++i)
    point_[i] = is_gamma_[i] ? s * dir[i] : tape_.x_local[i];
  add_gradient(scaled_weight, acc);
  base_weight_ += scaled_weight;
}

void QuadraticPriorForms::finish(double* acc) {
  if (base_weight_ == 0.0) return;
  const size_t n = tape_.fun.Domain();
  for (size_t i = 0; i < n; ++i) point_[i] = is_gamma_[i] ? 0.0 : tape_.x_local[i];
  add_gradient(-base_weight_, acc);
}
