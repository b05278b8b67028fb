// Generalised Poisson with mean mu = exp(eta) and variance mu phi,
// phi = exp(s): with theta = mu / sqrt(phi) and lambda = 1 - 1 / sqrt(phi),
//   log f(y) = log theta + (y - 1) log(theta + lambda y) - theta - lambda y
//              - lgamma(y + 1).
// phi < 1 (under-dispersion) makes lambda negative; counts with
// theta + lambda y <= 0 then have no probability.
#include <cmath>

#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec genpois_obs(const AdVec& x, const density_data& data, const Config& config,
                  size_t group) {
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    check_count_response(u, 0.0, "genpois_obs");
    const AdDouble log_theta = u.eta - 0.5 * u.log_disp;
    const AdDouble theta = CppAD::exp(log_theta);
    const AdDouble lambda = 1.0 - CppAD::exp(-0.5 * u.log_disp);
    // At y = 0, log theta and (y - 1) log theta cancel: f(0) = exp(-theta).
    AdDouble log_f = -theta;
    if (u.y > 0.0)
      log_f += log_theta + (u.y - 1.0) * CppAD::log(theta + lambda * u.y) - lambda * u.y -
               std::lgamma(u.y + 1.0);
    return log_f;
  };
  return sum_unit_log_probs(x, data, config, group, {"genpois_obs", true, true},
                            unit_log_f);
}
