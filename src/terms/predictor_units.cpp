/*
 * Builds one PredictorUnit per observation, or per stratum when the term has strata, holding its
 * response, prior weight, predictor plus offset and, when the stratum has those rows, the
 * zero-inflation and dispersion predictors. predictor_units checks the offset length and each
 * stratum's shape before unit_from_rows reads any row. The other helpers serve the densities:
 * testing whether all units read one dispersion predictor, mixing in zero inflation, rejecting
 * responses a density cannot take, and giving stable logs on the tape.
 */
#include "terms/predictor_units.h"

#include <cmath>

#include "terms/linear_predictor.h"
#include "terms/observation_units.h"

namespace {

// log(2): below it -expm1(-a) keeps its digits, above it log1p(-exp(-a)) does.
constexpr double log1m_exp_switch = 0.6931471805599453;

double offset_at(const Config& config, size_t i) {
  const std::vector<double>& offset = config.offset;
  if (offset.empty()) return 0.0;
  // Length 1 is recycled to every row; any other length must equal length(y), as predictor_units
  // checks.
  return offset.size() == 1 ? offset[0] : offset[i];
}

AdDouble predictor_at(const AdVec& x, const density_data& data, const Config& config,
                      size_t row) {
  return eta_at(x, data, row) + offset_at(config, row);
}

PredictorUnit unit_from_rows(const AdVec& x, const density_data& data,
                             const Config& config, const std::vector<size_t>& rows,
                             bool with_dispersion, const char* density) {
  PredictorUnit unit;
  const size_t row = rows[0];
  unit.row = row;
  unit.y = data.y[row];
  if (!std::isfinite(unit.y))
    Rcpp::stop("%s: y[%d] must be finite", density, static_cast<int>(row) + 1);
  if (data.weights.size() == data.y.size()) unit.weight = data.weights[row];
  unit.eta = predictor_at(x, data, config, row);
  // The zero-inflation row is the optional middle one: {4, 5, 6} with dispersion gives response 4,
  // zeta 5 and dispersion 6, while {4, 6} gives response 4 and dispersion 6 only.
  unit.zero_inflated = rows.size() == (with_dispersion ? 3u : 2u);
  if (unit.zero_inflated) unit.zeta = predictor_at(x, data, config, rows[1]);
  if (with_dispersion) {
    unit.disp_row = rows.back();
    unit.log_disp = predictor_at(x, data, config, unit.disp_row);
  }
  return unit;
}

}  // namespace

std::vector<PredictorUnit> predictor_units(const AdVec& x, const density_data& data,
                                           const Config& config, size_t group,
                                           bool with_dispersion, const char* density) {
  const size_t n_obs = static_cast<size_t>(data.y.size());
  const std::vector<double>& offset = config.offset;
  if (!offset.empty() && offset.size() != 1 && offset.size() != n_obs)
    Rcpp::stop("config$offset must have length 1 or length(y) (%d), got %d",
               static_cast<int>(n_obs), static_cast<int>(offset.size()));
  std::vector<PredictorUnit> units;
  if (data.n_strata() == 0) {
    if (with_dispersion)
      Rcpp::stop("%s needs strata tying each response row to its dispersion row",
                 density);
    for (size_t i : group_observations(data, config, group))
      units.push_back(unit_from_rows(x, data, config, {i}, false, density));
    return units;
  }
  const size_t min_rows = with_dispersion ? 2 : 1;
  size_t unit_rows = 0;
  for (size_t s : group_strata(config, group).strata) {
    const std::vector<size_t> rows = stratum_observations(data, s);
    // Every stratum of the group must have the same row count as the first, so zero-inflated and
    // plain units never mix within a group.
    if (rows.size() < min_rows || rows.size() > min_rows + 1 ||
        (unit_rows && rows.size() != unit_rows))
      Rcpp::stop("%s: stratum %d has %d rows; each unit needs the response row%s%s",
                 density, static_cast<int>(s) + 1, static_cast<int>(rows.size()),
                 ", then optionally a zero-inflation row",
                 with_dispersion ? ", then a dispersion row" : "");
    unit_rows = rows.size();
    units.push_back(unit_from_rows(x, data, config, rows, with_dispersion, density));
  }
  return units;
}

bool shared_dispersion(const std::vector<PredictorUnit>& units, const AdVec& x,
                       const density_data& data, const Config& config) {
  if (units.empty()) return true;
  const size_t first = units[0].disp_row;
  // a row that reads a variable of its own shares it with no other row
  auto own_variable = [&](size_t row) {
    return row < data.eta_slot.size() && data.eta_slot[row] != no_eta_slot;
  };
  std::vector<size_t> first_pos, pos;
  std::vector<double> first_val, val;
  design_row_entries(data, first, x.size(), first_pos, first_val);
  // Units share the dispersion when they read the same row, or rows with equal offsets whose
  // design entries match position by position and value by value in visit order; a row with its
  // own variable shares with no other row.
  for (const PredictorUnit& u : units) {
    if (u.disp_row == first) continue;
    if (own_variable(first) || own_variable(u.disp_row)) return false;
    if (offset_at(config, u.disp_row) != offset_at(config, first)) return false;
    pos.clear();
    val.clear();
    design_row_entries(data, u.disp_row, x.size(), pos, val);
    if (pos != first_pos || val != first_val) return false;
  }
  return true;
}

AdDouble zero_process_log_prob(const PredictorUnit& unit, const AdDouble& log_f,
                               bool mass_at_zero) {
  if (!unit.zero_inflated) return log_f;
  const AdDouble log_q = -log1p_exp(unit.zeta);  // log(1 - p)
  // A nonzero response comes only from the count process, weighted by 1 - p.
  if (unit.y != 0.0) return log_f + log_q;
  // With mass_at_zero false, f gives zero no mass, so a zero comes only from the zero process;
  // otherwise p + (1 - p) f(0) = (1 - p)(e^zeta + f(0)), since p / (1 - p) = e^zeta.
  if (!mass_at_zero) return unit.zeta + log_q;  // log p
  // logspace_add keeps log(e^zeta + f(0)) exact when f(0) underflows.
  return logspace_add(unit.zeta, log_f) + log_q;
}

void check_positive_response(const PredictorUnit& unit, const char* density) {
  // Zero is accepted only in a zero-inflated unit; negative responses always stop.
  if (unit.y > 0.0 || (unit.y == 0.0 && unit.zero_inflated)) return;
  Rcpp::stop("%s: y[%d] = %g must be positive%s", density, static_cast<int>(unit.row) + 1,
             unit.y, " (zeros need a zero-inflation row)");
}

void check_count_response(const PredictorUnit& unit, double min_count,
                          const char* density) {
  // A zero below min_count passes only in a zero-inflated unit, so with min_count 1 zeros are
  // accepted only through a zero-inflation row.
  const bool whole = unit.y == std::floor(unit.y);
  if (whole && (unit.y >= min_count || (unit.y == 0.0 && unit.zero_inflated))) return;
  Rcpp::stop("%s: y[%d] = %g must be a whole number >= %g%s", density,
             static_cast<int>(unit.row) + 1, unit.y, min_count,
             min_count > 0.0 ? " (zeros need a zero-inflation row)" : "");
}

AdDouble log1m_exp_neg(const AdDouble& a) {
  // Computes log(1 - e^-a), finite only for a > 0; CondExpLt uses expm1 below log 2 and log1p
  // above, and both branches are recorded.
  const AdDouble cut = log1m_exp_switch;
  return CppAD::CondExpLt(a, cut, CppAD::log(-CppAD::expm1(-a)),
                          CppAD::log1p(-CppAD::exp(-a)));
}

// log(1 / (1 + e^-a)) = -log(1 + e^-a), reusing the overflow-free log1p_exp.
AdDouble log_inv_logit(const AdDouble& a) { return -log1p_exp(-a); }
