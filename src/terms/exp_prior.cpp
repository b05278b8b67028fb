// Exponential prior with rate y[0] on the standard deviation sigma = exp(L),
// written as a density of L (the last term is log dsigma/dL).
#include <cmath>
#include "terms/linear_predictor.h"
#include "terms/parameter_densities.h"

AdVec exp_prior(const AdVec& x, const density_data& data, const Config& config) {
  if (data.y.size() == 0) Rcpp::stop("exp_prior requires y[0] = rate");
  const double rate = data.y[0];
  if (!(rate > 0.0)) Rcpp::stop("exp_prior rate must be positive");
  const AdDouble log_sd = theta_log_sd(x, data, config, "exp_prior");
  const AdDouble sd = CppAD::exp(log_sd);
  AdVec result(1);
  result[0] = (std::log(rate) - rate * sd) + log_sd;
  if (config.verbose)
    Rcpp::Rcout << "exp_prior rate " << rate << " logSd " << taped_value(log_sd)
                << " contrib " << taped_value(result[0]) << "\n";
  return result;
}
