// Binomial successes y of n trials (the weights, else 1) with success
// probability Phi(eta); log Phi is evaluated directly so that both far
// tails keep their digits. Without the binomial coefficient, as
// binomial_obs.
#include <tessivorn/atomics/log_pnorm_atomic.h>

#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec binomial_probit_obs(const AdVec& x, const density_data& data, const Config& config,
                          size_t group) {
  using tessivorn::detail::log_pnorm;
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    AdDouble log_f = 0.0;
    if (u.y > 0.0) log_f += u.y * log_pnorm(u.eta);
    if (u.weight - u.y > 0.0) log_f += (u.weight - u.y) * log_pnorm(-u.eta);
    return log_f;
  };
  return sum_unit_log_probs(x, data, config, group,
                            {"binomial_probit_obs", false, true, true}, unit_log_f);
}
