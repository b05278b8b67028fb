// Dirichlet-multinomial log probability of the counts of each stratum, in the
// terms that involve the category probabilities softmax(eta); the terms in
// the data and the variance alone are dirichlet_multinomial_extra's.
#include <cmath>
#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/observation_units.h"
#include "terms/log_rising_sum.h"

namespace {

// sum_k sum_{h < y_k} log(p_k + h phi) for the observations of one stratum;
// an empty stratum contributes 0.
AdDouble stratum_contribution(const AdVec& x, const density_data& data,
                              const std::vector<size_t>& obs, const AdDouble& log_phi) {
  AdDouble contrib = 0.0;
  if (obs.empty()) return contrib;
  std::vector<AdDouble> eta(obs.size());
  for (size_t k = 0; k < obs.size(); ++k) eta[k] = eta_at(x, data, obs[k]);

  AdDouble m = eta[0];
  for (size_t k = 1; k < obs.size(); ++k) m = CppAD::CondExpGt(eta[k], m, eta[k], m);
  AdDouble sum_exp = 0.0;
  for (size_t k = 0; k < obs.size(); ++k) sum_exp += CppAD::exp(eta[k] - m);
  const AdDouble log_z = CppAD::log(sum_exp) + m;

  for (size_t k = 0; k < obs.size(); ++k) {
    const double y = data.y[obs[k]];
    if (!(y > 0.0)) continue;
    if (!std::isfinite(y))
      Rcpp::stop("dirichlet_multinomial: count y[%d] is not finite",
                 static_cast<int>(obs[k]) + 1);
    contrib += log_rising_sum(eta[k] - log_z, log_phi, y);
  }
  return contrib;
}

}  // namespace

AdVec dirichlet_multinomial(const AdVec& x, const density_data& data,
                            const Config& config, size_t group) {
  const AdDouble log_phi =
      theta_variance(x, data, config, "dirichlet_multinomial").second;
  const GroupStrata units = group_strata(config, group);
  const bool trace = config.verbose && group == 0;
  if (trace)
    Rcpp::Rcout << "group " << 0 << " startP " << units.start << " endP " << units.end
                << "\n";

  AdDouble total = 0.0;
  for (size_t s : units.strata) {
    const AdDouble contrib =
        stratum_contribution(x, data, stratum_observations(data, s), log_phi);
    total += contrib;
    if (trace) Rcpp::Rcout << "strata " << s << " contrib " << taped_value(contrib) << "\n";
  }
  if (trace) Rcpp::Rcout << " result " << taped_value(total) << "\n";
  AdVec result(1);
  result[0] = total;
  return result;
}
