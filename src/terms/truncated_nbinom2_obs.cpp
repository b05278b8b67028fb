// Zero-truncated negative binomial (variance mu + mu^2 / phi, phi = exp(s)):
// log f(y) - log(1 - f(0)) for y >= 1. With a zero-inflation row it is the
// hurdle model P(0) = p, P(y) = (1 - p) f(y) / (1 - f(0)).
#include "terms/nbinom2_log_prob.h"
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec truncated_nbinom2_obs(const AdVec& x, const density_data& data,
                            const Config& config, size_t group) {
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    check_count_response(u, 1.0, "truncated_nbinom2_obs");
    if (u.y == 0.0) return 0.0;
    AdDouble log_f0;
    const AdDouble log_f = nbinom2_log_prob(u.y, u.eta, u.log_disp, log_f0);
    return log_f - log1m_exp_neg(-log_f0);
  };
  return sum_unit_log_probs(x, data, config, group,
                            {"truncated_nbinom2_obs", true, false}, unit_log_f);
}
