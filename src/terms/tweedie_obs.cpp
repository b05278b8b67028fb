// Tweedie responses (compound Poisson-gamma, power 1 < p < 2) with log mean
// eta and dispersion phi = exp(s); the power is the hyper-parameter of the
// first theta_map column: p = 1 + logistic(psi) when transformed, else p.
//   log f(0) = -lambda,  lambda = mu^(2 - p) / (phi (2 - p)),
//   log f(y) = -lambda - y / (phi (p - 1) mu^(p - 1)) - log y + log W
// for y > 0, with log W the series of tweedie_log_w at a = (2 - p) / (p - 1)
// and z = a log y - a log(p - 1) - (1 + a) log phi - log(2 - p).
#include <tessivorn/atomics/tweedie_log_w_atomic.h>

#include <cmath>

#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

namespace {

struct TweediePower {
  AdDouble p1, p2, log_p1, log_p2;  // p - 1, 2 - p and their logs
};

TweediePower tweedie_power(const AdVec& x, const density_data& data,
                           const Config& config) {
  const AdDouble psi = x[scale_theta_local(x, data, "tweedie_obs")];
  TweediePower power;
  if (config.theta_transformed(scale_theta_position(data))) {
    power.log_p1 = log_inv_logit(psi);
    power.log_p2 = log_inv_logit(-psi);
    power.p1 = CppAD::exp(power.log_p1);
    power.p2 = CppAD::exp(power.log_p2);
  } else {
    power.p1 = psi - 1.0;
    power.p2 = 2.0 - psi;
    power.log_p1 = CppAD::log(power.p1);
    power.log_p2 = CppAD::log(power.p2);
  }
  return power;
}

}  // namespace

AdVec tweedie_obs(const AdVec& x, const density_data& data, const Config& config,
                  size_t group) {
  using tessivorn::detail::tweedie_log_w;
  const TweediePower pw = tweedie_power(x, data, config);
  const AdDouble a = pw.p2 / pw.p1;
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    if (u.y < 0.0)
      Rcpp::stop("tweedie_obs: y[%d] = %g must not be negative",
                 static_cast<int>(u.row) + 1, u.y);
    const AdDouble s = u.log_disp;
    AdDouble log_f = -CppAD::exp(pw.p2 * u.eta - s - pw.log_p2);  // -lambda
    if (u.y > 0.0) {
      const double log_y = std::log(u.y);
      const AdDouble z = a * (log_y - pw.log_p1) - (1.0 + a) * s - pw.log_p2;
      log_f += -u.y * CppAD::exp(-(s + pw.log_p1 + pw.p1 * u.eta)) - log_y +
               tweedie_log_w(z, a);
    }
    return log_f;
  };
  return sum_unit_log_probs(x, data, config, group, {"tweedie_obs", true, true},
                            unit_log_f);
}
