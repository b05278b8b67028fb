// Binomial successes y of n trials (the weights, else 1) with success
// probability p = 1 - exp(-exp(eta)): log(1 - p) = -exp(eta) and
// log p = log(1 - exp(-exp(eta))), accurate where p is tiny or near 1.
// Without the binomial coefficient, as binomial_obs.
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec binomial_cloglog_obs(const AdVec& x, const density_data& data, const Config& config,
                           size_t group) {
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    const AdDouble rate = CppAD::exp(u.eta);
    AdDouble log_f = 0.0;
    if (u.y > 0.0) log_f += u.y * log1m_exp_neg(rate);
    if (u.weight - u.y > 0.0) log_f -= (u.weight - u.y) * rate;
    return log_f;
  };
  return sum_unit_log_probs(x, data, config, group,
                            {"binomial_cloglog_obs", false, true, true}, unit_log_f);
}
