// Observation packs. All groups are taped first, then their sparsity is
// computed; each pass rewrites the private model copy's domain per group.
#include "taping/obs_builder.h"

#include "shards/eval_shard.h"
#include "shards/predictor_form.h"
#include "terms/linear_predictor.h"
#include "terms/observation_units.h"

#include "parallel/interrupt.h"
#include "taping/routines.h"
#include "taping/obs_density_table.h"
#include "taping/obs_hessian_sparsity.h"
#include "taping/tape_sparsity.h"
#include "taping/taping_point.h"

#include <algorithm>

namespace {

size_t count_groups(const density_data& data, const Config& config) {
  if (config.obs_groups.ncol() > 0) return config.obs_groups.ncol();
  if (data.y.size() == 0 && data.elgm_matrix.p.size() > 0)
    return data.n_strata() > 0 ? data.n_strata() : 1;
  return 1;
}

// Without obs_groups, the stratified density evaluates stratum g in group g;
// giving each stratum its own group column makes the tape domain, the density
// and the analytic pattern all read the same stratum.
CscPattern one_group_per_stratum(size_t n_strata) {
  CscPattern groups;
  const int n = static_cast<int>(n_strata);
  groups.dim = {n, n};
  groups.p.resize(n_strata + 1);
  groups.i.resize(n_strata);
  groups.x_index.resize(n_strata);
  for (int s = 0; s <= n; ++s) groups.p[s] = s;
  for (int s = 0; s < n; ++s) groups.i[s] = groups.x_index[s] = s;
  return groups;
}

// The model copy the groups of `obs_fn` are recorded from, and the group
// columns they read: a stratified density gets one group per stratum when
// none are configured; observation-level densities ignore strata.
density_data group_copy(const density_data& data, Config& config, ObsDensityFn obs_fn) {
  density_data copy(data);
  // The analytic pattern must describe the function that is taped.
  const ObsDensity* record = obs_density_of(obs_fn);
  if (record) copy.density = record->name;
  if (record && units_are_strata(*record, copy.n_strata())) {
    if (config.obs_groups.ncol() < 1 && copy.n_strata() > 0)
      config.obs_groups = one_group_per_stratum(copy.n_strata());
  } else {
    // Observation-level densities ignore strata: group members are
    // observations, so the domains must be built from observations too.
    copy.elgm_matrix = DgCView();
  }
  return copy;
}

// The units of group g as lists of rows: its strata (each stratum's rows) for
// a stratified density, else one unit per observation.
std::vector<std::vector<size_t>> group_unit_rows(const density_data& copy, const Config& config,
                                                 size_t g) {
  std::vector<std::vector<size_t>> units;
  if (copy.n_strata() > 0) {
    for (size_t s : group_strata(config, g).strata)
      units.push_back(stratum_observations(copy, s));
  } else {
    for (size_t i : group_observations(copy, config, g)) units.push_back({i});
  }
  return units;
}

// The derivatives of the Laplace approximation take two Hessian-vector
// products at the mode. A form whose units have one predictor each takes
// them from derivatives held there, one sweep pair per variable it reads
// directly (hyper-parameters, fixed effects of rows read through their
// design); units of several predictors take one sweep pair per product.
constexpr size_t max_direct_reads = 2;

// The rows of `units` after each unit's first (zero-inflation, dispersion,
// further categories) whose design holds no random effect. They are read
// through their design rows, as in the group's function, when that leaves
// the form reading at most max_direct_reads variables directly (with the
// `hyper_parameters` it reads anyway): a dispersion shared by the group is
// then one value, not a predictor per unit (Gamma's shape terms are
// recorded once), and the units keep one predictor each. Otherwise none.
std::vector<char> rows_by_design(const density_data& copy,
                                 const std::vector<std::vector<size_t>>& units,
                                 size_t hyper_parameters) {
  std::vector<char> by_design(static_cast<size_t>(copy.y.size()), 0);
  std::vector<size_t> positions;
  std::vector<double> values;
  bool any = false;
  for (const std::vector<size_t>& unit : units)
    for (size_t a = 1; a < unit.size(); ++a) {
      const size_t row = unit[a];
      if (row >= by_design.size() ||
          design_row_reads_random_effects(copy, row, copy.n_domain))
        continue;
      by_design[row] = 1;
      any = true;
      design_row_entries(copy, row, copy.n_domain, positions, values);
    }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  if (!any || positions.size() + hyper_parameters > max_direct_reads)
    by_design.assign(by_design.size(), 0);
  return by_design;
}

// The predictor form of group g (whose tape is `tape`): the density
// recorded with each row of the group's units reading its own
// linear-predictor variable (after the group tape's domain), but for the
// rows read through their design (rows_by_design()), and the design rows
// that give those variables.
std::unique_ptr<PredictorForm> record_predictor_form(density_data& copy, const Config& config,
                                                     ObsDensityFn obs_fn, size_t g,
                                                     const AdTape& tape) {
  restrict_to_tape_domain(copy, config, "obs", g);
  const AdDblVec x0 = taping_point(copy, config);
  const size_t n = copy.n_domain;
  std::unique_ptr<PredictorForm> form(new PredictorForm());
  form->n_domain = n;
  form->row_p.push_back(0);
  form->unit_p.push_back(0);
  const std::vector<std::vector<size_t>> units = group_unit_rows(copy, config, g);
  const std::vector<char> by_design =
      rows_by_design(copy, units, hyper_parameters_read(tape, n).size());
  std::vector<size_t> rows;
  for (const std::vector<size_t>& unit : units) {
    for (size_t row : unit)
      if (row >= by_design.size() || !by_design[row]) rows.push_back(row);
    form->unit_p.push_back(rows.size());
  }
  copy.eta_slot.assign(static_cast<size_t>(copy.y.size()), no_eta_slot);
  AdDblVec x(n + rows.size());
  for (size_t j = 0; j < n; ++j) x[j] = x0[j];
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k] >= copy.eta_slot.size())
      Rcpp::stop("observation group %d lists observation %d of %d", static_cast<int>(g),
                 static_cast<int>(rows[k]), static_cast<int>(copy.eta_slot.size()));
    // A row read twice would tie two units: the group keeps its colourings.
    if (copy.eta_slot[rows[k]] != no_eta_slot) {
      copy.eta_slot.clear();
      return nullptr;
    }
    copy.eta_slot[rows[k]] = n + k;
    design_row_entries(copy, rows[k], n, form->row_pos, form->row_val);
    form->row_p.push_back(form->row_pos.size());
    double eta = 0.0;
    for (size_t e = form->row_p[k]; e < form->row_p[k + 1]; ++e)
      eta += form->row_val[e] * x0[form->row_pos[e]];
    x[n + k] = eta;
  }
  AdTape recorded;
  try {
    record_density(x, [&](const AdVec& ax) { return obs_fn(ax, copy, config, g); }, recorded);
  } catch (...) {
    copy.eta_slot.clear();
    throw;
  }
  copy.eta_slot.clear();
  form->fun.swap(recorded.fun);
  form->atomic_data = std::move(recorded.atomic_data);
  return form;
}

// Gives the observation shards their predictor forms (shard g holds group g).
void attach_predictor_forms(ad_pack& pack, const density_data& data,
                            const Rcpp::List& config_list, ObsDensityFn obs_fn) {
  Config config(config_list);
  if (!config.predictor_derivatives || obs_density_of(obs_fn) == nullptr) return;
  // The same copy as the group tapes were recorded from.
  density_data copy = group_copy(data, config, obs_fn);
  InterruptPoll poll(16);
  for (size_t g = 0; g < pack.fun.size(); ++g) {
    poll.tick();
    EvalShard* shard = dynamic_cast<EvalShard*>(pack.fun[g]);
    if (shard == nullptr) continue;
    shard->predictor = record_predictor_form(copy, config, obs_fn, g, shard->tape);
  }
}

}  // namespace

std::vector<AdTape> build_ad_fun_obs(const density_data& data,
                                     const Rcpp::List& config_list,
                                     ObsDensityFn obs_fn) {
  Config config(config_list);
  check_config_lengths(config, data);
  density_data copy = group_copy(data, config, obs_fn);
  const size_t n_groups = count_groups(data, config);
  if (config.verbose) Rcpp::Rcout << "build_ad_fun_obs groups " << n_groups << "\n";

  // Thousands of groups take minutes: the loops stay interruptible. A check
  // falls between two recordings, when no tape is open on this thread.
  InterruptPoll poll(16);
  std::vector<AdTape> tapes(n_groups);
  for (size_t g = 0; g < n_groups; ++g) {
    poll.tick();
    if (config.verbose)
      Rcpp::Rcout << "  taping observation group " << g + 1 << " / " << n_groups << "\n";
    restrict_to_tape_domain(copy, config, "obs", g);
    AdDblVec x0 = taping_point(copy, config);
    record_density(x0, [&](const AdVec& ax) { return obs_fn(ax, copy, config, g); },
                   tapes[g]);
    adpack_attach_tape_maps(tapes[g], copy);
  }

  const bool analytic = config.hessian_sparsity && config.obs_hessian == "analytic";
  for (size_t g = 0; g < n_groups; ++g) {
    poll.tick();
    if (config.verbose)
      Rcpp::Rcout << "  sparsity observation group " << g + 1 << " / " << n_groups
                  << "\n";
    restrict_to_tape_domain(copy, config, "obs", g);
    AdDblVec x0 = taping_point(copy, config);
    AdSparseRC pattern = analytic ? obs_hessian_sparsity(copy, config, g) : AdSparseRC();
    adpack_sparsity(x0, copy.gamma_locals, tapes[g], config.verbose, pattern,
                    config.hessian_sparsity);
  }
  return tapes;
}

ad_pack* get_ad_pack_raw_obs_h(SEXP model, const Rcpp::List& config,
                               const std::string& density) {
  density_data data(model);
  ObsDensityFn obs_fn = obs_density_by_name(density).fn;
  std::vector<AdTape> tapes = build_ad_fun_obs(data, config, obs_fn);
  ad_pack* pack = packs_to_ad_fun(std::move(tapes), data.n_beta, data.n_theta,
                                  tessivorn_make_ad_shard);
  try {
    attach_predictor_forms(*pack, data, config, obs_fn);
  } catch (...) {
    ad_fun_destroy(pack);
    throw;
  }
  return pack;
}

SEXP get_ad_pack_raw_obs(SEXP data, Rcpp::List config, std::string density) {
  return make_ad_pack_ptr(get_ad_pack_raw_obs_h(data, config, density));
}
