// Zero-truncated Poisson with log mean eta: log f(y) - log(1 - exp(-mu)) for
// y >= 1. With a zero-inflation row it is the hurdle model P(0) = p,
// P(y) = (1 - p) f(y) / (1 - f(0)).
#include <cmath>

#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec truncated_poisson_obs(const AdVec& x, const density_data& data,
                            const Config& config, size_t group) {
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    check_count_response(u, 1.0, "truncated_poisson_obs");
    if (u.y == 0.0) return 0.0;
    const AdDouble mu = CppAD::exp(u.eta);
    return u.y * u.eta - mu - std::lgamma(u.y + 1.0) - log1m_exp_neg(mu);
  };
  return sum_unit_log_probs(x, data, config, group,
                            {"truncated_poisson_obs", false, false}, unit_log_f);
}
