// Log-normal responses described on the response scale: mean exp(eta) and
// standard deviation exp(s). With v = log(1 + exp(2 (s - eta))), log y is
// normal with variance v and mean eta - v / 2.
#include <cmath>

#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/predictor_units.h"

AdVec lognormal_obs(const AdVec& x, const density_data& data, const Config& config,
                    size_t group) {
  auto unit_log_f = [&](const PredictorUnit& u) -> AdDouble {
    check_positive_response(u, "lognormal_obs");
    if (u.y == 0.0) return 0.0;
    const double log_y = std::log(u.y);
    const AdDouble v = log1p_exp(2.0 * (u.log_disp - u.eta));
    const AdDouble r = log_y - (u.eta - 0.5 * v);
    return -log_y - tessivorn_half_log_2pi - 0.5 * CppAD::log(v) - r * r / (2.0 * v);
  };
  return sum_unit_log_probs(x, data, config, group, {"lognormal_obs", true, false},
                            unit_log_f);
}
