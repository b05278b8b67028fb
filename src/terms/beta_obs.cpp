// Beta responses in (0, 1) with mean mu = logistic(eta) and precision
// phi = exp(s): shapes a = mu phi and b = (1 - mu) phi, taken on the log
// scale so that a mean near 0 or 1 keeps its digits.
#include <tessivorn/atomics/lgamma_atomic.h>

#include <cmath>

#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec beta_obs(const AdVec& x, const density_data& data, const Config& config,
               size_t group) {
  using tessivorn::detail::lgamma_ad;
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    if (!(u.y > 0.0 && u.y < 1.0) && !(u.zero_inflated && u.y == 0.0))
      Rcpp::stop("beta_obs: y[%d] = %g is outside (0, 1)", static_cast<int>(u.row) + 1,
                 u.y);
    if (u.y == 0.0) return 0.0;
    const AdDouble phi = CppAD::exp(u.log_disp);
    const AdDouble a = CppAD::exp(log_inv_logit(u.eta) + u.log_disp);
    const AdDouble b = CppAD::exp(log_inv_logit(-u.eta) + u.log_disp);
    return lgamma_ad(phi) - lgamma_ad(a) - lgamma_ad(b) + (a - 1.0) * std::log(u.y) +
           (b - 1.0) * std::log1p(-u.y);
  };
  return sum_unit_log_probs(x, data, config, group, {"beta_obs", true, false},
                            unit_log_f);
}
