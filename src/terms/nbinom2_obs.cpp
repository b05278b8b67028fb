// Negative binomial with variance mu + mu^2 / phi: log mean eta, size
// phi = exp(s), with log(phi + mu) = s + log(1 + exp(eta - s)):
//   log f(y) = lgamma(y + phi) - lgamma(phi) - lgamma(y + 1)
//              - phi log(1 + mu / phi) + y (eta - log(phi + mu)).
// The dispersion comes from its own row, so a dispersion model and prior
// weights fit the same density.
#include "terms/nbinom2_log_prob.h"
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec nbinom2_obs(const AdVec& x, const density_data& data, const Config& config,
                  size_t group) {
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    check_count_response(u, 0.0, "nbinom2_obs");
    AdDouble log_f0;
    return nbinom2_log_prob(u.y, u.eta, u.log_disp, log_f0);
  };
  return sum_unit_log_probs(x, data, config, group, {"nbinom2_obs", true, true},
                            unit_log_f);
}
