// Units of the densities with several linear predictors. A unit is one
// response with its predictors: without strata, each observation is a unit
// of one row (the conditional predictor); with strata, each stratum is a
// unit whose rows, in ascending order, are the conditional row (its y and
// weight are the unit's), an optional zero-inflation row and, for densities
// with a dispersion, the dispersion row. Each row's design is its own
// predictor's, so predictors with different designs are stacked blocks of
// rows tied by the strata.
#ifndef TESSIVORN_TERMS_PREDICTOR_UNITS_H
#define TESSIVORN_TERMS_PREDICTOR_UNITS_H

#include <vector>

#include "terms/density_types.h"

struct PredictorUnit {
  size_t row = 0;  // the conditional row, 0-based
  double y = 0.0;
  // Prior weight of the unit's log density, or its number of trials for the
  // binomial-type densities.
  double weight = 1.0;
  AdDouble eta;
  bool zero_inflated = false;
  AdDouble zeta;      // logit of the zero-process probability
  AdDouble log_disp;  // log of the dispersion parameter
  size_t disp_row = 0;  // the dispersion row, 0-based (when there is one)
};

// The units of `group`, predictors including any configured offset. Units
// of a density with_dispersion need a dispersion row; every unit of a group
// has the same rows. Responses must be finite.
std::vector<PredictorUnit> predictor_units(const AdVec& x, const density_data& data,
                                           const Config& config, size_t group,
                                           bool with_dispersion, const char* density);

// Log probability of a unit under its zero process from log f(y): with
// zero-inflation, P(0) = p + (1 - p) f(0) and P(y) = (1 - p) f(y) when f has
// mass at zero; a hurdle, P(0) = p and P(y) = (1 - p) f(y), when it has
// none (truncated counts, positive continuous responses). log_f is log f(0)
// at zeros of a density with mass at zero and is not read at zeros of a
// hurdle. Without zero-inflation, log_f itself.
AdDouble zero_process_log_prob(const PredictorUnit& unit, const AdDouble& log_f,
                               bool mass_at_zero);

// Whether every unit reads the same dispersion predictor: the same row, or
// rows read through the same design row and offset (as with dispformula =
// ~1) rather than through variables of their own. Terms of the dispersion alone can then be evaluated
// once for the group instead of once per unit.
bool shared_dispersion(const std::vector<PredictorUnit>& units, const AdVec& x,
                       const density_data& data, const Config& config);

// How a density's units combine: whether they have a dispersion row,
// whether f has mass at zero (zero-inflation is then a mixture, otherwise a
// hurdle), and whether weights are numbers of trials rather than prior
// weights multiplying each unit's log density.
struct UnitRule {
  const char* density;
  bool with_dispersion;
  bool mass_at_zero;
  bool weight_is_trials = false;
};

// Sum over the units of `group` of their log probabilities, with log f(y)
// from log_f(unit) under the unit's zero process, times its prior weight.
template <class LogF>
AdVec sum_unit_log_probs(const std::vector<PredictorUnit>& units, const UnitRule& rule,
                         LogF log_f) {
  AdVec result(1);
  result[0] = 0.0;
  for (const PredictorUnit& u : units) {
    const AdDouble log_p = zero_process_log_prob(u, log_f(u), rule.mass_at_zero);
    result[0] += rule.weight_is_trials ? log_p : u.weight * log_p;
  }
  return result;
}

// The same over the units of `group`.
template <class LogF>
AdVec sum_unit_log_probs(const AdVec& x, const density_data& data, const Config& config,
                         size_t group, const UnitRule& rule, LogF log_f) {
  return sum_unit_log_probs(
      predictor_units(x, data, config, group, rule.with_dispersion, rule.density), rule,
      log_f);
}

// Stops unless y > 0, or y = 0 in a unit with a zero process (a hurdle).
void check_positive_response(const PredictorUnit& unit, const char* density);

// Stops unless y is a count (a whole number >= min_count), or 0 in a unit
// with a zero process.
void check_count_response(const PredictorUnit& unit, double min_count,
                          const char* density);

// log(1 - exp(-a)) for a > 0, accurate for small and large a.
AdDouble log1m_exp_neg(const AdDouble& a);

// log(1 / (1 + exp(-a))), the log of the inverse logit.
AdDouble log_inv_logit(const AdDouble& a);

#endif
