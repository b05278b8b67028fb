// Student-t responses with location eta (identity link), scale
// sigma = exp(s) and degrees of freedom nu, the hyper-parameter of the
// first theta_map column (its log when transformed): with r = (y - eta) / sigma,
//   log f(y) = lgamma((nu + 1) / 2) - lgamma(nu / 2) - log(nu pi) / 2
//              - (nu + 1) / 2 log(1 + r^2 / nu) - s.
#include <tessivorn/atomics/lgamma_atomic.h>

#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

namespace {
constexpr double log_pi = 1.1447298858494002;
}

AdVec student_t_obs(const AdVec& x, const density_data& data, const Config& config,
                    size_t group) {
  using tessivorn::detail::lgamma_ad;
  const AdDouble log_nu = theta_log_sd(x, data, config, "student_t_obs");
  const AdDouble nu = CppAD::exp(log_nu);
  const AdDouble half_nu_plus_1 = 0.5 * (nu + 1.0);
  const AdDouble constant =
      lgamma_ad(half_nu_plus_1) - lgamma_ad(0.5 * nu) - 0.5 * (log_nu + log_pi);
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    if (u.zero_inflated) Rcpp::stop("student_t_obs takes no zero-inflation row");
    const AdDouble r = (u.y - u.eta) * CppAD::exp(-u.log_disp);
    return constant - half_nu_plus_1 * CppAD::log1p(r * r / nu) - u.log_disp;
  };
  return sum_unit_log_probs(x, data, config, group, {"student_t_obs", true, false},
                            unit_log_f);
}
