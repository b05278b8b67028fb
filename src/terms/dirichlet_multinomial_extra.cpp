// Per stratum: log n! - sum_k log y_k! - sum_{j=1}^{n-1} log(1 + j phi), with
// n the stratum total; completes dirichlet_multinomial to the
// Dirichlet-multinomial log probability with concentration 1 / phi.
#include <cmath>
#include "terms/linear_predictor.h"
#include "terms/observation_units.h"
#include "terms/log_rising_sum.h"
#include "terms/parameter_densities.h"

AdVec dirichlet_multinomial_extra(const AdVec& x, const density_data& data,
                                  const Config& config) {
  const std::pair<AdDouble, AdDouble> variance =
      theta_variance(x, data, config, "dirichlet_multinomial_extra");
  const AdDouble& log_phi = variance.second;
  double log_n_fact = 0.0, log_y_fact = 0.0;
  AdDouble log1p_j_phi = 0.0;
  for (size_t s = 0; s < data.n_strata(); ++s) {
    double total = 0.0;
    for (size_t i : stratum_observations(data, s)) {
      const double y = data.y[i];
      if (!std::isfinite(y))
        Rcpp::stop("dirichlet_multinomial_extra: count y[%d] is not finite",
                   static_cast<int>(i) + 1);
      total += std::trunc(y);
      log_y_fact += std::lgamma(y + 1.0);
    }
    log_n_fact += std::lgamma(total + 1.0);
    // sum_{j < n} log(1 + j phi): the rising sum with p = 1.
    if (total >= 1.0) log1p_j_phi += log_rising_sum(AdDouble(0.0), log_phi, total);
  }
  AdVec result(1);
  result[0] = (log_n_fact - log_y_fact) - log1p_j_phi;
  if (config.verbose)
    Rcpp::Rcout << "logDensExtra " << taped_value(result[0]) << " tauSq "
                << taped_value(variance.first) << " contribLogNfact " << log_n_fact
                << " contribLogYkFact " << log_y_fact << " contribLog1pjTauSq "
                << taped_value(log1p_j_phi) << "\n";
  return result;
}
