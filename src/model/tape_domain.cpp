// Restriction of a density_data to the parameters one tape uses: hyper-
// parameters always, fixed and random effects as the tape's name and the
// design rows of its observations require.
#include "model/density_data.h"

namespace {

void mark_global_entries(std::vector<unsigned char>& active,
                         const std::vector<size_t>& globals) {
  // Sentinel indices at or past active.size(), such as n_params for unmapped columns, are ignored.
  for (size_t g : globals)
    if (g < active.size()) active[g] = 1;
}

// Marks the parameters of every design row of column `obs` of `design`.
void mark_design_column(std::vector<unsigned char>& active, const DgCView& design,
                        const std::vector<size_t>& globals, size_t n_params, size_t obs) {
  // Columns of the design are observations, and an observation past its last column marks nothing.
  if (obs + 1 >= static_cast<size_t>(design.p.size())) return;
  for (int k = design.p[obs]; k < design.p[obs + 1]; ++k) {
    const size_t r = static_cast<size_t>(design.i[k]);
    // Rows beyond the lookup, and lookups that give the n_params sentinel, are skipped.
    if (r >= globals.size()) continue;
    const size_t g = globals[r];
    if (g < n_params && g < active.size()) active[g] = 1;
  }
}

}  // namespace

namespace tessivorn_detail {

void mark_design_active_for_obs(std::vector<unsigned char>& active,
                                const density_data& data, size_t obs) {
  mark_design_column(active, data.XTp, data.beta_global, data.n_params, obs);
  mark_design_column(active, data.ATp, data.gamma_global, data.n_params, obs);
}

void mark_obs_active(std::vector<unsigned char>& active, const density_data& data,
                     const Config& config, size_t index) {
  const CscPattern& groups = config.obs_groups;
  const DgCView& strata = data.elgm_matrix;
  const size_t n_strata = data.n_strata();

  // A unit is one observation when there are no strata; otherwise it is one stratum, whose
  // observations are the rows of its strata column.
  auto mark_unit = [&](size_t u) {
    if (n_strata == 0) {
      mark_design_active_for_obs(active, data, u);
      return;
    }
    if (u >= n_strata)
      Rcpp::stop("config$obs_groups lists stratum %d but the term has %d strata", u + 1, n_strata);
    if (u + 1 >= static_cast<size_t>(strata.p.size()))
      Rcpp::stop("the strata matrix has no column %d", u + 1);
    for (int k = strata.p[u]; k < strata.p[u + 1]; ++k)
      mark_design_active_for_obs(active, data, static_cast<size_t>(strata.i[k]));
  };

  // Without group columns, tape index 0 takes every unit (strata, or else one per element of y),
  // and every other index marks nothing.
  if (groups.ncol() < 1) {
    if (index != 0) return;
    const size_t n_units = n_strata > 0 ? n_strata : static_cast<size_t>(data.y.size());
    for (size_t u = 0; u < n_units; ++u) mark_unit(u);
    return;
  }
  // Each tape index must name an existing column of obs_groups.
  if (index + 1 >= groups.p.size())
    Rcpp::stop("config$obs_groups has no column %d", index + 1);
  for (int k = groups.p[index]; k < groups.p[index + 1]; ++k)
    mark_unit(static_cast<size_t>(groups.i[k]));
}

}  // namespace tessivorn_detail

void density_data::apply_tape_domain(const Config& config, const std::string& name,
                                     size_t index) {
  const size_t theta_begin = n_beta + n_gamma;
  std::vector<unsigned char> active(n_params, 0);
  // Hyper-parameters are always in the domain.
  for (size_t g = theta_begin; g < n_params; ++g) active[g] = 1;

  const bool no_observations = y.size() == 0 && n_strata() == 0;
  if (!config.compact_tape) {
    std::fill(active.begin(), active.end(), 1);
  } else if (name != "obs" || no_observations) {
    mark_global_entries(active, beta_global);
    mark_global_entries(active, gamma_global);
  } else {
    tessivorn_detail::mark_obs_active(active, *this, config, index);
  }

  local_to_global.clear();
  // Scanning g in order keeps local positions in block order: beta, then gamma, then theta.
  for (size_t g = 0; g < n_params; ++g)
    if (active[g]) local_to_global.push_back(g);
  n_domain = local_to_global.size();

  // Inactive parameters map to n_domain. For example, with n_params = 6 (2, 3, 1) and active {0,
  // 3, 5}, local_to_global is (0, 3, 5), n_domain is 3 and to_local[3] = 1.
  std::vector<size_t> to_local(n_params, n_domain);
  for (size_t k = 0; k < n_domain; ++k) to_local[local_to_global[k]] = k;

  auto localise = [&](const std::vector<size_t>& globals, std::vector<size_t>& locals) {
    locals.resize(globals.size());
    for (size_t j = 0; j < globals.size(); ++j)
      locals[j] = globals[j] < n_params ? to_local[globals[j]] : n_domain;
  };
  localise(beta_global, beta_local);
  localise(gamma_global, gamma_local);
  theta_local.resize(theta_global.size());
  for (size_t k = 0; k < theta_global.size(); ++k) {
    const size_t g = theta_global[k];
    theta_local[k] = (g >= theta_begin && g < n_params) ? to_local[g] : n_domain;
  }

  gamma_locals.clear();
  // Continuing the example, gamma_locals becomes (1), the local position of global 3.
  for (size_t k = 0; k < n_domain; ++k) {
    const size_t g = local_to_global[k];
    if (g >= n_beta && g < theta_begin) gamma_locals.push_back(static_cast<int>(k));
  }
}

std::vector<size_t> density_data::all_gamma_global_indices() const {
  std::vector<size_t> out;
  out.reserve(gamma_local.size());
  // Keeps the gamma_local values below n_domain in design-column order, dropping columns outside
  // the domain and keeping repeats when two columns share a parameter.
  for (size_t g : gamma_local)
    if (g < n_domain) out.push_back(g);
  return out;
}
