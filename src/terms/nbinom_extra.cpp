// sum_i w_i [lgamma(y_i + r) - lgamma(r) + r log r - lgamma(y_i + 1)] with
// size r = exp(-2 L) and prior weights w_i (1 without weights): completes
// nbinom_obs to the negative-binomial log probability.
#include <tessivorn/atomics/lgamma_atomic.h>
#include <cmath>
#include "terms/linear_predictor.h"
#include "terms/parameter_densities.h"

AdVec nbinom_extra(const AdVec& x, const density_data& data, const Config& config) {
  using tessivorn::detail::lgamma_ad;
  const AdDouble log_r = -2.0 * theta_log_sd(x, data, config, "nbinom_extra");
  AdVec result(1);
  result[0] = 0.0;
  const size_t n_obs = static_cast<size_t>(data.y.size());
  if (n_obs == 0) return result;

  const AdDouble r = CppAD::exp(log_r);
  const AdDouble lgamma_r = lgamma_ad(r);
  const AdDouble r_log_r = r * log_r;
  const bool weighted = data.weights.size() == data.y.size();
  AdDouble a = 0.0;
  double k = 0.0;
  double n = 0.0;  // the weights' sum
  for (size_t i = 0; i < n_obs; ++i) {
    const double y = data.y[i];
    const double w = weighted ? data.weights[i] : 1.0;
    a += w * lgamma_ad(y + r);
    k += w * std::lgamma(y + 1.0);
    n += w;
  }
  result[0] = a + (n * (r_log_r - lgamma_r) - k);
  return result;
}
