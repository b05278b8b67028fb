// Exponential prior with rate y[0] on u = exp(a theta + b), a = y[1] > 0,
// b = y[2], written as a density of theta = L (the hyper-parameter of the
// first theta_map column on its log scale): log(rate) + (a L + b)
// - rate u + log a, the last two terms of log du/dL. The penalised-
// complexity prior of a Matern field's range rho = sqrt(8 nu) / kappa in
// dimension d is this prior on L = log kappa with u = rho^(-d/2).
#include <cmath>
#include "terms/linear_predictor.h"
#include "terms/parameter_densities.h"

AdVec exp_power_prior(const AdVec& x, const density_data& data, const Config& config) {
  if (data.y.size() != 3) Rcpp::stop("exp_power_prior requires y = (rate, power, shift)");
  const double rate = data.y[0], power = data.y[1], shift = data.y[2];
  if (!(rate > 0.0)) Rcpp::stop("exp_power_prior rate must be positive");
  if (!(power > 0.0) || !std::isfinite(power)) Rcpp::stop("exp_power_prior power must be positive");
  if (!std::isfinite(shift)) Rcpp::stop("exp_power_prior shift must be finite");
  const AdDouble log_u = power * theta_log_sd(x, data, config, "exp_power_prior") + shift;
  AdVec result(1);
  result[0] = (std::log(rate) + std::log(power)) + log_u - rate * CppAD::exp(log_u);
  if (config.verbose)
    Rcpp::Rcout << "exp_power_prior rate " << rate << " power " << power << " logU "
                << taped_value(log_u) << " contrib " << taped_value(result[0]) << "\n";
  return result;
}
