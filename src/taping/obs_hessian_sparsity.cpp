// Analytic observation-Hessian patterns: one pass over the design rows of a
// group instead of a CppAD sparsity sweep over the whole tape.
#include "taping/obs_hessian_sparsity.h"

#include <algorithm>

namespace {

// Appends the local positions of the parameters in column `obs` of a
// transposed design; rows beyond the map or outside the domain add nothing.
void collect_design_column(const DgCView& design, const std::vector<size_t>& local,
                           size_t n_domain, size_t obs, std::vector<size_t>& out) {
  // Column obs spans design.p[obs] to design.p[obs + 1], so p needs obs + 2 entries. The bounds
  // are clamped to 0 and to the length of i so that malformed pointers read nothing outside the
  // arrays.
  if (obs + 1 >= static_cast<size_t>(design.p.size())) return;
  const R_xlen_t n_i = design.i.size();
  const R_xlen_t end = std::min<R_xlen_t>(design.p[obs + 1], n_i);
  for (R_xlen_t k = std::max(design.p[obs], 0); k < end; ++k) {
    const int r = design.i[k];
    // local maps a design row (a parameter) to its tape position. Any value of n_domain or above
    // marks a parameter outside this group's domain.
    if (r < 0 || static_cast<size_t>(r) >= local.size()) continue;
    if (local[r] < n_domain) out.push_back(local[r]);
  }
}

// Row indices of obs_groups column `group`.
std::vector<size_t> obs_group_members(const CscPattern& groups, size_t group) {
  // Column group needs p[group + 1], so p must have group + 2 entries.
  if (group + 1 >= groups.p.size())
    Rcpp::stop("config$obs_groups has no column %d", static_cast<int>(group) + 1);
  std::vector<size_t> members;
  for (int k = groups.p[group]; k < groups.p[group + 1]; ++k)
    members.push_back(static_cast<size_t>(groups.i[k]));
  return members;
}

// n_domain serves as "no theta", and callers test for it with theta < n_domain.
size_t theta_position(const density_data& data) {
  return data.theta_local.empty() ? data.n_domain : data.theta_local[0];
}

}  // namespace

// Fixed-effect positions are appended first, then random-effect positions; a position appearing in
// both is deduplicated later by clique_pairs.
void collect_obs_design_tape_indices(const density_data& data, size_t obs,
                                     std::vector<size_t>& out) {
  collect_design_column(data.XTp, data.beta_local, data.n_domain, obs, out);
  collect_design_column(data.ATp, data.gamma_local, data.n_domain, obs, out);
}

// clean_ records a row's length right after sorting and deduplicating, which is the baseline that
// add compares against.
void CliqueSet::clean(size_t row) {
  std::vector<size_t>& r = rows_[row];
  std::sort(r.begin(), r.end());
  r.erase(std::unique(r.begin(), r.end()), r.end());
  clean_[row] = r.size();
}

// Each member's row receives the whole unit, itself included, so the diagonal is always set.
// Duplicates are removed only once a row outgrows 2 * clean_ + u.size(): with clean_ 3 and units
// of 4, the first add gives 7 (kept) and the second gives 11 > 10 (cleaned).
void CliqueSet::add(const std::vector<size_t>& u) {
  for (size_t a : u) {
    std::vector<size_t>& r = rows_[a];
    r.insert(r.end(), u.begin(), u.end());
    if (r.size() > 2 * clean_[a] + u.size()) clean(a);
  }
}

// Every row is cleaned first, so nnz counts distinct entries, and the output is filled row by row
// in ascending column order.
AdSparseRC CliqueSet::pattern() {
  const size_t n = rows_.size();
  size_t nnz = 0;
  for (size_t a = 0; a < n; ++a) {
    clean(a);
    nnz += rows_[a].size();
  }
  AdSparseRC out(n, n, nnz);
  size_t k = 0;
  for (size_t a = 0; a < n; ++a)
    for (size_t b : rows_[a]) out.set(k++, a, b);
  return out;
}

// Deduplicating first keeps a position read by two design columns from counting twice in the
// cliques.
void clique_pairs(const std::vector<size_t>& positions, CliqueSet& set) {
  std::vector<size_t> u(positions);
  std::sort(u.begin(), u.end());
  u.erase(std::unique(u.begin(), u.end()), u.end());
  set.add(u);
}

namespace tessivorn_detail {

// A group's strata are its obs_groups column, or else just stratum group. Each stratum becomes one
// clique over its observations' positions, plus theta when theta_use calls for it.
void add_stratum_cliques(const density_data& data, const Config& config, size_t group,
                         ThetaUse theta_use, CliqueSet& set) {
  const size_t n_strata = data.n_strata();
  if (n_strata < 1) return;
  std::vector<size_t> strata;
  if (config.obs_groups.ncol() >= 1)
    strata = obs_group_members(config.obs_groups, group);
  else
    strata.push_back(group);

  const DgCView& elgm = data.elgm_matrix;
  const size_t theta = theta_position(data);
  const R_xlen_t n_y = data.y.size();
  std::vector<size_t> positions;
  for (size_t s : strata) {
    if (s >= n_strata)
      Rcpp::stop("config$obs_groups lists stratum %d but the term has %d strata",
                 static_cast<int>(s) + 1, static_cast<int>(n_strata));
    if (s + 1 >= static_cast<size_t>(elgm.p.size()))
      Rcpp::stop("the strata matrix has no column %d", static_cast<int>(s) + 1);
    positions.clear();
    bool count_above_one = false;
    const R_xlen_t end = std::min<R_xlen_t>(elgm.p[s + 1], elgm.i.size());
    for (R_xlen_t k = std::max(elgm.p[s], 0); k < end; ++k) {
      const int o = elgm.i[k];
      if (o < 0) continue;
      collect_obs_design_tape_indices(data, static_cast<size_t>(o), positions);
      // The o < n_y test keeps y from being read past its end when the strata matrix names an
      // observation with no response.
      if (o < n_y && data.y[o] > 1) count_above_one = true;
    }
    const bool with_theta = theta_use == ThetaUse::always ||
                            (theta_use == ThetaUse::count_above_one && count_above_one);
    if (with_theta && theta < data.n_domain) positions.push_back(theta);
    clique_pairs(positions, set);
  }
}

}  // namespace tessivorn_detail

AdSparseRC obs_hessian_sparsity(const density_data& data, const Config& config,
                                size_t group) {
  const ObsDensity* density = find_obs_density(data.density);
  if (!density) return AdSparseRC();
  CliqueSet set(data.n_domain);
  if (units_are_strata(*density, data.n_strata())) {
    tessivorn_detail::add_stratum_cliques(data, config, group, density->theta, set);
    return set.pattern();
  }
  const bool uses_theta = density->theta != ThetaUse::never;

  std::vector<size_t> observations;
  if (config.obs_groups.ncol() >= 1) {
    observations = obs_group_members(config.obs_groups, group);
  } else if (group == 0) {
    for (R_xlen_t o = 0; o < data.y.size(); ++o) observations.push_back(o);
  }
  const size_t theta = theta_position(data);
  std::vector<size_t> positions;
  for (size_t o : observations) {
    positions.clear();
    collect_obs_design_tape_indices(data, o, positions);
    // Here any theta use other than never adds theta to every observation's clique.
    if (uses_theta && theta < data.n_domain) positions.push_back(theta);
    clique_pairs(positions, set);
  }
  return set.pattern();
}
