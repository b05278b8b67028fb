// Gaussian residual sum of squares scaled by the precision exp(-2 L); the
// normalising terms are gaussian_extra's.
#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/observation_units.h"

AdVec gaussian_obs(const AdVec& x, const density_data& data, const Config& config,
                   size_t group) {
  scale_theta_local(x, data, "gaussian_obs");
  AdVec result(1);
  result[0] = 0.0;
  const std::vector<size_t> obs = group_observations(data, config, group);
  if (obs.empty()) return result;

  const AdDouble log_sd = theta_log_sd(x, data, config, "gaussian_obs");
  const AdDouble precision = CppAD::exp(-2.0 * log_sd);
  AdDouble rss = 0.0;
  for (size_t i : obs) {
    const AdDouble r = data.y[i] - eta_at(x, data, i);
    rss += r * r;
  }
  result[0] = -(0.5 * precision) * rss;
  return result;
}
