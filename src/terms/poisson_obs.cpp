// Poisson log probability with log mean eta + offset, times the prior
// weight of each observation (weights, when there is one per observation).
#include <cmath>
#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/observation_units.h"

AdVec poisson_obs(const AdVec& x, const density_data& data, const Config& config,
                  size_t group) {
  const size_t n_obs = static_cast<size_t>(data.y.size());
  const std::vector<double>& offset = config.offset;
  if (!offset.empty() && offset.size() != 1 && offset.size() != n_obs)
    Rcpp::stop("config$offset must have length 1 or length(y) (%d), got %d",
               static_cast<int>(n_obs), static_cast<int>(offset.size()));

  const bool weighted = data.weights.size() == data.y.size();
  EtaLinearForm a(x);
  AdDouble b = 0.0;
  double k = 0.0;  // data-only terms
  for (size_t i : group_observations(data, config, group)) {
    const double y = data.y[i];
    const double w = weighted ? data.weights[i] : 1.0;
    const double c = offset.empty() ? 0.0 : (offset.size() == 1 ? offset[0] : offset[i]);
    const AdDouble eta = a.eta(data, i, w * y);
    b += w * CppAD::exp(eta + c);
    k += w * (c * y - std::lgamma(y + 1.0));
  }
  AdVec result(1);
  result[0] = (a.value() - b) + k;
  return result;
}
