// Negative-binomial terms in eta with size r = exp(-2 L), times the prior
// weight of each observation (weights, when there is one per observation);
// the terms in r and the data alone are nbinom_extra's.
#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/observation_units.h"

AdVec nbinom_obs(const AdVec& x, const density_data& data, const Config& config,
                 size_t group) {
  scale_theta_local(x, data, "nbinom_obs");
  AdVec result(1);
  result[0] = 0.0;
  const std::vector<size_t> obs = group_observations(data, config, group);
  if (obs.empty()) return result;

  const AdDouble log_r = -2.0 * theta_log_sd(x, data, config, "nbinom_obs");
  const AdDouble r = CppAD::exp(log_r);
  const bool weighted = data.weights.size() == data.y.size();
  EtaLinearForm a(x);
  AdDouble b = 0.0;
  for (size_t i : obs) {
    const double y = data.y[i];
    const double w = weighted ? data.weights[i] : 1.0;
    const AdDouble eta = a.eta(data, i, w * y);
    const AdDouble log_r_plus_mu = log_r + log1p_exp(eta - log_r);
    b += -w * log_r_plus_mu * (y + r);
  }
  result[0] = a.value() + b;
  return result;
}
