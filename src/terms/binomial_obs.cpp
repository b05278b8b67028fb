// Binomial log probability with logit eta, without the binomial coefficient.
#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/observation_units.h"

AdVec binomial_obs(const AdVec& x, const density_data& data, const Config& config,
                   size_t group) {
  // Weights are trial counts only when there is one per observation.
  const bool with_trials = data.weights.size() == data.y.size();
  EtaLinearForm linear(x);
  AdDouble sum = 0.0;
  for (size_t i : group_observations(data, config, group)) {
    const double trials = with_trials ? data.weights[i] : 1.0;
    const AdDouble eta = linear.eta(data, i, data.y[i]);
    sum -= trials * log1p_exp(eta);
  }
  AdVec result(1);
  result[0] = linear.value() + sum;
  return result;
}
