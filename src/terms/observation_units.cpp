/*
 * Turns obs_groups and elgm_matrix columns into lists of observation or stratum indices for one
 * group, validating column pointers and each stored index before use; error messages report
 * 1-based numbers. Without configured groups, group 0 is the whole term and each group index is
 * its own single stratum.
 */
#include "terms/observation_units.h"

namespace {

// Column `index` of obs_groups, checked against its arrays.
void obs_groups_column(const Config& config, size_t index, size_t& begin, size_t& end) {
  const CscPattern& groups = config.obs_groups;
  // The declared column count and the pointer array are checked separately, so either one being
  // short stops here.
  if (index >= static_cast<size_t>(groups.ncol()) || index + 1 >= groups.p.size())
    Rcpp::stop("config$obs_groups has no column %d", static_cast<int>(index) + 1);
  if (!csc_column_range(groups.p, groups.i.size(), index, begin, end))
    Rcpp::stop("config$obs_groups column %d has invalid column pointers",
               static_cast<int>(index) + 1);
}

}  // namespace

std::vector<size_t> group_observations(const density_data& data, const Config& config,
                                       size_t index) {
  const size_t n_obs = static_cast<size_t>(data.y.size());
  std::vector<size_t> obs;
  if (config.obs_groups.ncol() < 1) {
    if (index == 0) {
      obs.resize(n_obs);
      for (size_t i = 0; i < n_obs; ++i) obs[i] = i;
    }
    return obs;
  }
  size_t begin = 0, end = 0;
  obs_groups_column(config, index, begin, end);
  obs.reserve(end - begin);
  // Indices are kept in storage order and duplicates are not removed.
  for (size_t k = begin; k < end; ++k) {
    const int i = config.obs_groups.i[k];
    if (i < 0 || static_cast<size_t>(i) >= n_obs)
      Rcpp::stop("config$obs_groups lists observation %d but the term has %d", i + 1,
                 static_cast<int>(n_obs));
    obs.push_back(static_cast<size_t>(i));
  }
  return obs;
}

GroupStrata group_strata(const Config& config, size_t index) {
  GroupStrata units;
  if (config.obs_groups.ncol() < 1) {
    // Without groups, the group index is taken as the stratum index and the unit range is [index,
    // index + 1).
    units.strata.push_back(index);
    units.start = index;
    units.end = index + 1;
    return units;
  }
  obs_groups_column(config, index, units.start, units.end);
  // Stored stratum indices are copied as they are; stratum_observations checks each one against
  // n_strata.
  for (size_t k = units.start; k < units.end; ++k)
    units.strata.push_back(static_cast<size_t>(config.obs_groups.i[k]));
  return units;
}

std::vector<size_t> stratum_observations(const density_data& data, size_t s) {
  const size_t n_strata = data.n_strata();
  if (s >= n_strata)
    Rcpp::stop("stratum %d was asked for but the term has %d strata",
               static_cast<int>(s) + 1, static_cast<int>(n_strata));
  const DgCView& elgm = data.elgm_matrix;
  // n_strata and the pointer array of elgm_matrix are checked separately, so a short pointer array
  // stops with its own message.
  if (s + 1 >= static_cast<size_t>(elgm.p.size()))
    Rcpp::stop("the strata matrix has no column %d", static_cast<int>(s) + 1);
  size_t begin = 0, end = 0;
  if (!csc_column_range(elgm.p, static_cast<size_t>(elgm.i.size()), s, begin, end))
    Rcpp::stop("the strata matrix column %d has invalid column pointers", static_cast<int>(s) + 1);
  const size_t n_obs = static_cast<size_t>(data.y.size());
  std::vector<size_t> obs;
  obs.reserve(end - begin);
  for (size_t k = begin; k < end; ++k) {
    const int i = elgm.i[k];
    if (i < 0 || static_cast<size_t>(i) >= n_obs)
      Rcpp::stop("stratum %d lists observation %d but the term has %d",
                 static_cast<int>(s) + 1, i + 1, static_cast<int>(n_obs));
    obs.push_back(static_cast<size_t>(i));
  }
  return obs;
}
