// Zero-inflated counts: with probability p = logistic(zeta) a structural
// zero, otherwise a draw from the count density f with log mean eta, so
//   log P(0) = log(p + (1 - p) f(0)) = logspace_add(zeta, log f(0)) - log1p_exp(zeta)
//   log P(y) = log f(y) - log1p_exp(zeta)                          for y > 0,
// forms that stay accurate for p near 0 or 1 and for large means. Each unit
// is a stratum of two rows: the first row's design gives eta and its y the
// count, the second row's design gives zeta (its y is not read). The
// densities are complete: the negative binomial's normalising terms cannot
// be split from f(0) at the zeros, so no parameter density completes them.
// The count row's weight multiplies the unit's log probability.
#include <tessivorn/atomics/lgamma_atomic.h>
#include <cmath>
#include "terms/linear_predictor.h"
#include "terms/observation_densities.h"
#include "terms/observation_units.h"

namespace {

struct ZeroInflatedUnit {
  double y, weight;  // the count and its prior weight
  AdDouble eta, zeta;
};

double offset_at(const Config& config, size_t i) {
  const std::vector<double>& offset = config.offset;
  if (offset.empty()) return 0.0;
  return offset.size() == 1 ? offset[0] : offset[i];
}

// The units of one group, their linear predictors plus any offset.
std::vector<ZeroInflatedUnit> group_units(const AdVec& x, const density_data& data,
                                          const Config& config, size_t group,
                                          const char* density) {
  const size_t n_obs = static_cast<size_t>(data.y.size());
  const std::vector<double>& offset = config.offset;
  if (!offset.empty() && offset.size() != 1 && offset.size() != n_obs)
    Rcpp::stop("config$offset must have length 1 or length(y) (%d), got %d",
               static_cast<int>(n_obs), static_cast<int>(offset.size()));
  if (data.n_strata() == 0)
    Rcpp::stop("%s needs strata of two rows (count, zero-inflation) per unit", density);
  std::vector<ZeroInflatedUnit> units;
  for (size_t s : group_strata(config, group).strata) {
    const std::vector<size_t> rows = stratum_observations(data, s);
    if (rows.size() != 2)
      Rcpp::stop("%s: stratum %d has %d rows; each unit needs exactly two (count, "
                 "zero-inflation)",
                 density, static_cast<int>(s) + 1, static_cast<int>(rows.size()));
    const double y = data.y[rows[0]];
    if (!std::isfinite(y) || y < 0.0)
      Rcpp::stop("%s: count y[%d] must be finite and not negative", density,
                 static_cast<int>(rows[0]) + 1);
    const double weight = data.weights.size() == data.y.size() ? data.weights[rows[0]] : 1.0;
    units.push_back({y, weight, eta_at(x, data, rows[0]) + offset_at(config, rows[0]),
                     eta_at(x, data, rows[1]) + offset_at(config, rows[1])});
  }
  return units;
}

// log P(y) of the mixture from log f(y) (log f(0) for zeros). At a zero,
// logspace_add keeps log(e^zeta + f(0)) exact when f(0) underflows.
AdDouble mixture_log_prob(const ZeroInflatedUnit& u, const AdDouble& log_f) {
  const AdDouble log_total = u.y > 0.0 ? log_f : logspace_add(u.zeta, log_f);
  return log_total - log1p_exp(u.zeta);
}

}  // namespace

AdVec zi_poisson_obs(const AdVec& x, const density_data& data, const Config& config,
                     size_t group) {
  AdDouble total = 0.0;
  for (const ZeroInflatedUnit& u : group_units(x, data, config, group, "zi_poisson_obs")) {
    const AdDouble log_f = u.y * u.eta - CppAD::exp(u.eta) - std::lgamma(u.y + 1.0);
    total += u.weight * mixture_log_prob(u, log_f);
  }
  AdVec result(1);
  result[0] = total;
  return result;
}

// Negative binomial with size r = exp(-2 L), mean mu = exp(eta):
// log f(y) = lgamma(y + r) - lgamma(r) - lgamma(y + 1) + r log r + y eta
//            - (y + r) log(r + mu).
AdVec zi_nbinom_obs(const AdVec& x, const density_data& data, const Config& config,
                    size_t group) {
  using tessivorn::detail::lgamma_ad;
  const AdDouble log_r = -2.0 * theta_log_sd(x, data, config, "zi_nbinom_obs");
  const AdDouble r = CppAD::exp(log_r);
  AdDouble total = 0.0;
  AdDouble lgamma_r = 0.0;
  bool has_lgamma_r = false;
  for (const ZeroInflatedUnit& u : group_units(x, data, config, group, "zi_nbinom_obs")) {
    // log(r + mu) - log r
    const AdDouble log1p_mu_r = log1p_exp(u.eta - log_r);
    AdDouble log_f = -r * log1p_mu_r;
    if (u.y > 0.0) {
      if (!has_lgamma_r) {
        lgamma_r = lgamma_ad(r);
        has_lgamma_r = true;
      }
      log_f += lgamma_ad(u.y + r) - lgamma_r - std::lgamma(u.y + 1.0) +
               u.y * (u.eta - log_r - log1p_mu_r);
    }
    total += u.weight * mixture_log_prob(u, log_f);
  }
  AdVec result(1);
  result[0] = total;
  return result;
}
