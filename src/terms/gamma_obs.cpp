// Gamma responses with log mean eta and shape k = exp(-2 s), s the log of
// the dispersion sigma (sigma^2 = 1 / shape, the coefficient of variation):
//   log f(y) = k log k - lgamma(k) - k eta + (k - 1) log y - k y exp(-eta).
#include <tessivorn/atomics/lgamma_atomic.h>

#include <cmath>

#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

namespace {

// With one shape for every unit and no zero process, the weighted sum is
//   W (k log k - lgamma(k)) + k sum w (log y - eta - y exp(-eta)) - sum w log y
// with W = sum w: the shape's own terms are recorded once, not per unit.
AdVec gamma_shared_shape(const std::vector<PredictorUnit>& units) {
  const AdDouble log_k = -2.0 * units[0].log_disp;
  const AdDouble k = CppAD::exp(log_k);
  double total_weight = 0.0, weighted_log_y = 0.0;
  AdDouble per_unit = 0.0;
  for (const PredictorUnit& u : units) {
    check_positive_response(u, "gamma_obs");
    const double log_y = std::log(u.y);
    total_weight += u.weight;
    weighted_log_y += u.weight * log_y;
    per_unit += u.weight * (log_y - u.eta - u.y * CppAD::exp(-u.eta));
  }
  AdVec result(1);
  result[0] = total_weight * (k * log_k - tessivorn::detail::lgamma_ad(k)) + k * per_unit -
              weighted_log_y;
  return result;
}

bool any_zero_process(const std::vector<PredictorUnit>& units) {
  for (const PredictorUnit& u : units)
    if (u.zero_inflated) return true;
  return false;
}

}  // namespace

AdVec gamma_obs(const AdVec& x, const density_data& data, const Config& config,
                size_t group) {
  using tessivorn::detail::lgamma_ad;
  const UnitRule rule = {"gamma_obs", true, false};
  const std::vector<PredictorUnit> units =
      predictor_units(x, data, config, group, rule.with_dispersion, rule.density);
  if (!units.empty() && !any_zero_process(units) && shared_dispersion(units, x, data, config))
    return gamma_shared_shape(units);
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    check_positive_response(u, "gamma_obs");
    if (u.y == 0.0) return 0.0;
    const AdDouble log_k = -2.0 * u.log_disp;
    const AdDouble k = CppAD::exp(log_k);
    const double log_y = std::log(u.y);
    return k * (log_k - u.eta + log_y - u.y * CppAD::exp(-u.eta)) - lgamma_ad(k) - log_y;
  };
  return sum_unit_log_probs(units, rule, unit_log_f);
}
