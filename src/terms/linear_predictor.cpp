/*
 * Evaluates each observation's linear predictor on the tape, either from its own domain variable
 * (eta_slot) or by walking its transposed design columns XTp then ATp and mapping their rows
 * through beta_local and gamma_local into positions of x. EtaLinearForm reuses the same walk to
 * pool weighted predictors into one coefficient per position. The scale helpers locate the first
 * theta_map column on the tape and in theta, and read it according to Config. The log-sum helpers
 * record both branches as conditional expressions.
 */
#include "terms/linear_predictor.h"

#include "terms/observation_units.h"

namespace {

// Calls visit(position in x, coefficient) for every stored entry of design
// column i (a transposed design: rows are design columns). Pattern matrices
// count as coefficient 1.
template <class Visit>
void visit_design_column(size_t n_x, const DgCView& design, const std::vector<size_t>& local,
                         size_t i, const char* design_name, const char* map_name,
                         Visit visit) {
  size_t begin = 0, end = 0;
  // An observation past the last design column has no stored entries, so it visits nothing and
  // contributes 0; column i needs p to hold i + 2 entries.
  if (i + 1 >= static_cast<size_t>(design.p.size())) return;
  if (!csc_column_range(design.p, static_cast<size_t>(design.i.size()), i, begin, end) ||
      (design.has_x && static_cast<size_t>(design.x.size()) < end))
    Rcpp::stop("%s column %d has invalid column pointers", design_name,
               static_cast<int>(i));
  for (size_t k = begin; k < end; ++k) {
    const int r = design.i[k];
    // Each stored row indexes the local map (beta_local or gamma_local), which turns it into a
    // position in x; both the map index and the mapped position are checked before x is read.
    if (r < 0 || static_cast<size_t>(r) >= local.size())
      Rcpp::stop("%s row %d of observation %d has no %s column", design_name, r,
                 static_cast<int>(i), map_name);
    const size_t pos = local[r];
    if (pos >= n_x)
      Rcpp::stop("%s row %d of observation %d refers to a parameter outside the tape",
                 design_name, r, static_cast<int>(i));
    visit(pos, design.has_x ? design.x[k] : 1.0);
  }
}

template <class Visit>
void visit_design_row(size_t n_x, const density_data& data, size_t i, Visit visit) {
  // Fixed effects are visited before random effects, so positions come out in that order;
  // shared_dispersion compares these lists entry by entry.
  visit_design_column(n_x, data.XTp, data.beta_local, i, "XTp", "beta_map", visit);
  visit_design_column(n_x, data.ATp, data.gamma_local, i, "ATp", "gamma_map", visit);
}

// Position of observation i's own linear-predictor variable, when the model
// data gives it one (no_eta_slot: its design row gives it).
size_t predictor_slot(const AdVec& x, const density_data& data, size_t i) {
  // An empty eta_slot means no observation has its own variable; a non-empty one must cover i, and
  // a slot other than the sentinel must lie inside x.
  if (data.eta_slot.empty()) return no_eta_slot;
  if (i >= data.eta_slot.size() ||
      (data.eta_slot[i] != no_eta_slot && data.eta_slot[i] >= x.size()))
    Rcpp::stop("observation %d has no linear-predictor variable on the tape",
               static_cast<int>(i));
  return data.eta_slot[i];
}

}  // namespace

void design_row_entries(const density_data& data, size_t i, size_t n_x,
                        std::vector<size_t>& positions, std::vector<double>& values) {
  visit_design_row(n_x, data, i, [&](size_t pos, double v) {
    positions.push_back(pos);
    values.push_back(v);
  });
}

bool design_row_reads_random_effects(const density_data& data, size_t i, size_t n_x) {
  bool reads = false;
  // Only ATp is walked, and any stored entry counts, even one whose coefficient is 0.
  visit_design_column(n_x, data.ATp, data.gamma_local, i, "ATp", "gamma_map",
                      [&](size_t, double) { reads = true; });
  return reads;
}

AdDouble eta_at(const AdVec& x, const density_data& data, size_t i) {
  const size_t slot = predictor_slot(x, data, i);
  // An observation with its own variable reads it directly, and its design columns are not
  // visited.
  if (slot != no_eta_slot) return x[slot];
  AdDouble eta = 0.0;
  visit_design_row(x.size(), data, i, [&](size_t pos, double v) { eta += v * x[pos]; });
  return eta;
}

EtaLinearForm::EtaLinearForm(const AdVec& x) : x(x), coefficient(x.size(), 0.0) {}

AdDouble EtaLinearForm::eta(const density_data& data, size_t i, double weight) {
  const size_t slot = predictor_slot(x, data, i);
  if (slot != no_eta_slot) {
    coefficient[slot] += weight;
    return x[slot];
  }
  AdDouble eta = 0.0;
  visit_design_row(x.size(), data, i, [&](size_t pos, double v) {
    eta += v * x[pos];
    // Example: two observations whose rows each hold coefficient 1 on the same beta position, with
    // weights 3 and 2, leave coefficient 5 there, so value() records the single product 5 *
    // x[pos].
    coefficient[pos] += weight * v;
  });
  return eta;
}

AdDouble EtaLinearForm::value() const {
  AdDouble sum = 0.0;
  for (size_t pos = 0; pos < coefficient.size(); ++pos)
    if (coefficient[pos] != 0.0) sum += coefficient[pos] * x[pos];
  return sum;
}

size_t scale_theta_local(const AdVec& x, const density_data& data, const char* density) {
  if (data.theta_local.empty())
    Rcpp::stop("%s requires a scale hyper-parameter: theta_map has no column", density);
  const size_t idx = data.theta_local[0];
  if (idx >= x.size())
    Rcpp::stop("%s: theta_map column 1 refers to no hyper-parameter of this tape "
               "(nrow(theta_map) = %d)",
               density, static_cast<int>(data.n_theta));
  return idx;
}

size_t scale_theta_position(const density_data& data) {
  // Global parameters run beta, gamma, theta: with n_beta = 3 and n_gamma = 2, global index 6 is
  // theta position 1; an index outside theta maps to the sentinel n_theta.
  const size_t first = data.n_beta + data.n_gamma;
  if (data.theta_global.empty()) return data.n_theta;
  const size_t g = data.theta_global[0];
  return (g >= first && g < data.n_params) ? g - first : data.n_theta;
}

AdDouble theta_log_sd(const AdVec& x, const density_data& data, const Config& config,
                      const char* density) {
  const size_t idx = scale_theta_local(x, data, density);
  if (config.theta_transformed(scale_theta_position(data))) return x[idx];
  return CppAD::log(x[idx]);
}

std::pair<AdDouble, AdDouble> theta_variance(const AdVec& x, const density_data& data,
                                             const Config& config, const char* density) {
  const size_t idx = scale_theta_local(x, data, density);
  if (config.theta_transformed(scale_theta_position(data))) {
    // Transformed: phi = exp(2L) and log phi = 2L exactly; otherwise phi is the standard deviation
    // squared and log phi = 2 log sd.
    const AdDouble two_l = 2.0 * x[idx];
    return std::make_pair(CppAD::exp(two_l), two_l);
  }
  return std::make_pair(x[idx] * x[idx], 2.0 * CppAD::log(x[idx]));
}

AdDouble log1p_exp(const AdDouble& a) {
  const AdDouble zero = 0.0;
  // For a > 0, log(1 + e^a) is rewritten as a + log1p(e^-a) so exp never overflows: a = 800 gives
  // 800 rather than infinity.
  return CppAD::CondExpGt(a, zero, a + CppAD::log1p(CppAD::exp(-a)),
                          CppAD::log1p(CppAD::exp(a)));
}

AdDouble logspace_add(const AdDouble& a, const AdDouble& b) {
  // Shifting by the larger argument m keeps both exponents at or below 0, so neither exp overflows
  // and the larger term is exactly 1.
  const AdDouble m = CppAD::CondExpGt(a, b, a, b);
  return CppAD::log(CppAD::exp(b - m) + CppAD::exp(a - m)) + m;
}
