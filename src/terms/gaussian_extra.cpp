// -n L - n log(2 pi) / 2: completes gaussian_obs to the Gaussian log
// likelihood with standard deviation exp(L).
#include "terms/linear_predictor.h"
#include "terms/parameter_densities.h"

AdVec gaussian_extra(const AdVec& x, const density_data& data, const Config& config) {
  const AdDouble log_sd = theta_log_sd(x, data, config, "gaussian_extra");
  const double n = static_cast<double>(data.y.size());
  AdVec result(1);
  result[0] = (-n) * log_sd - tessivorn_half_log_2pi * n;
  return result;
}
