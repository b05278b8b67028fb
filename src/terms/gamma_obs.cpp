// Gamma responses with log mean eta and shape k = exp(-2 s), s the log of
// the dispersion sigma (sigma^2 = 1 / shape, the coefficient of variation):
//   log f(y) = k log k - lgamma(k) - k eta + (k - 1) log y - k y exp(-eta).
#include <tessivorn/atomics/lgamma_atomic.h>

#include <cmath>

#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec gamma_obs(const AdVec& x, const density_data& data, const Config& config,
                size_t group) {
  using tessivorn::detail::lgamma_ad;
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    check_positive_response(u, "gamma_obs");
    if (u.y == 0.0) return 0.0;
    const AdDouble log_k = -2.0 * u.log_disp;
    const AdDouble k = CppAD::exp(log_k);
    const double log_y = std::log(u.y);
    return k * (log_k - u.eta + log_y - u.y * CppAD::exp(-u.eta)) - lgamma_ad(k) - log_y;
  };
  return sum_unit_log_probs(x, data, config, group, {"gamma_obs", true, false},
                            unit_log_f);
}
