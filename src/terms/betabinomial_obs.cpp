// Beta-binomial successes y of n trials (the unit's weight) with mean
// probability mu = logistic(eta) and overdispersion phi = exp(s), the sum
// of the beta shapes a = mu phi, b = (1 - mu) phi:
//   log f(y) = lchoose(n, y) + lbeta(y + a, n - y + b) - lbeta(a, b),
// without the binomial coefficient, as binomial_obs.
#include <tessivorn/atomics/lgamma_atomic.h>

#include <cmath>

#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec betabinomial_obs(const AdVec& x, const density_data& data, const Config& config,
                       size_t group) {
  using tessivorn::detail::lgamma_ad;
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    const double n = u.weight;
    check_count_response(u, 0.0, "betabinomial_obs");
    if (u.y > n || n != std::floor(n))
      Rcpp::stop("betabinomial_obs: y[%d] = %g successes of %g trials",
                 static_cast<int>(u.row) + 1, u.y, n);
    const AdDouble phi = CppAD::exp(u.log_disp);
    const AdDouble a = CppAD::exp(log_inv_logit(u.eta) + u.log_disp);
    const AdDouble b = CppAD::exp(log_inv_logit(-u.eta) + u.log_disp);
    // lgamma(y + a) - lgamma(a) is 0 at y = 0; likewise for the failures.
    AdDouble log_f = lgamma_ad(phi) - lgamma_ad(n + phi);
    if (u.y > 0.0) log_f += lgamma_ad(u.y + a) - lgamma_ad(a);
    if (n - u.y > 0.0) log_f += lgamma_ad(n - u.y + b) - lgamma_ad(b);
    return log_f;
  };
  return sum_unit_log_probs(x, data, config, group,
                            {"betabinomial_obs", true, true, true}, unit_log_f);
}
