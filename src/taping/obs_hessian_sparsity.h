// Analytic Hessian pattern of one observation group: each observation (or
// stratum) couples only the parameters of its own design rows, plus the
// density's scale hyper-parameter where it enters, so the pattern is a union
// of cliques. Positions are local to the group's tape domain.
#ifndef TESSIVORN_TAPING_OBS_HESSIAN_SPARSITY_H
#define TESSIVORN_TAPING_OBS_HESSIAN_SPARSITY_H

#include <tessivorn/common.h>
#include "model/density_data.h"
#include "taping/obs_density_table.h"

#include <vector>

// The union of cliques of positions in [0, n): the columns of each row are
// gathered as they come and made unique when the row has doubled since its
// last clean-up, since observations repeat the same few pairs thousands of
// times (an ordered set paid a tree search for each of them).
class CliqueSet {
 public:
  explicit CliqueSet(size_t n) : rows_(n), clean_(n, 0) {}
  // Every ordered pair of the distinct positions u (sorted, all below n).
  void add(const std::vector<size_t>& u);
  // The pairs, row by row with increasing columns.
  AdSparseRC pattern();

 private:
  void clean(size_t row);
  std::vector<std::vector<size_t>> rows_;
  std::vector<size_t> clean_;
};

AdSparseRC obs_hessian_sparsity(const density_data& data, const Config& config,
                                size_t group);
// Inserts every ordered pair (diagonal included) of the distinct positions.
void clique_pairs(const std::vector<size_t>& positions, CliqueSet& set);
// Appends the domain positions of the parameters in the design rows of `obs`.
void collect_obs_design_tape_indices(const density_data& data, size_t obs,
                                     std::vector<size_t>& out);

namespace tessivorn_detail {
// One clique per stratum of the group: the design rows of all its rows, and
// the hyper-parameter as theta_use says.
void add_stratum_cliques(const density_data& data, const Config& config, size_t group,
                         ThetaUse theta_use, CliqueSet& set);
}  // namespace tessivorn_detail

#endif
