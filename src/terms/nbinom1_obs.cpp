// Negative binomial with variance mu (1 + phi): log mean eta, phi = exp(s),
// size r = mu / phi, so r / (r + mu) = 1 / (1 + phi):
//   log f(y) = lgamma(y + r) - lgamma(r) - lgamma(y + 1) - r log(1 + phi)
//              + y (s - log(1 + phi)).
#include <tessivorn/atomics/lgamma_atomic.h>

#include <cmath>

#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec nbinom1_obs(const AdVec& x, const density_data& data, const Config& config,
                  size_t group) {
  using tessivorn::detail::lgamma_ad;
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    check_count_response(u, 0.0, "nbinom1_obs");
    const AdDouble r = CppAD::exp(u.eta - u.log_disp);
    const AdDouble log1p_phi = log1p_exp(u.log_disp);
    AdDouble log_f = -r * log1p_phi;
    if (u.y > 0.0)
      log_f += lgamma_ad(u.y + r) - lgamma_ad(r) - std::lgamma(u.y + 1.0) +
               u.y * (u.log_disp - log1p_phi);
    return log_f;
  };
  return sum_unit_log_probs(x, data, config, group, {"nbinom1_obs", true, true},
                            unit_log_f);
}
