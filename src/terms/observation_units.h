// Which observations or strata a density evaluates for one observation
// group, with every index R supplied checked before it is used.
#ifndef TESSIVORN_TERMS_OBSERVATION_UNITS_H
#define TESSIVORN_TERMS_OBSERVATION_UNITS_H

#include <cstddef>
#include <vector>
#include "model/config.h"
#include "model/density_data.h"

// [begin, end) of the stored entries of column j of a compressed-column
// matrix with `nnz` entries; false when the pointers are missing or invalid.
template <class PointerVec>
bool csc_column_range(const PointerVec& p, size_t nnz, size_t j, size_t& begin,
                      size_t& end) {
  if (j + 1 >= static_cast<size_t>(p.size())) return false;
  const long long b = p[j], e = p[j + 1];
  if (b < 0 || e < b || static_cast<size_t>(e) > nnz) return false;
  begin = static_cast<size_t>(b);
  end = static_cast<size_t>(e);
  return true;
}

// Observations of group `index`: column `index` of obs_groups when groups are
// configured, else all observations for group 0 and none for the others.
std::vector<size_t> group_observations(const density_data& data, const Config& config,
                                       size_t index);

// Strata of group `index` for the stratified density, and the bounds of the
// group's unit range (column pointers of obs_groups, or index, index + 1).
struct GroupStrata {
  std::vector<size_t> strata;
  size_t start = 0, end = 0;
};
GroupStrata group_strata(const Config& config, size_t index);

// Observations listed in column s of elgm_matrix.
std::vector<size_t> stratum_observations(const density_data& data, size_t s);

#endif
