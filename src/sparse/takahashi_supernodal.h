// Entries of the inverse of a symmetric positive definite matrix on the
// pattern of its LDL' factor, supernode by supernode: the columns of a
// supernode and the rows under them form dense blocks, so the recurrence
// becomes a few dense products per supernode instead of one sparse update per
// entry. Same output as takahashi_davis.
#ifndef TESSIVORN_SPARSE_TAKAHASHI_SUPERNODAL_H
#define TESSIVORN_SPARSE_TAKAHASHI_SUPERNODAL_H

#include "sparse/chol_supernodal.h"
#include "sparse/supernodes.h"

#include <vector>

namespace tessivorn {
namespace chol {

// L: unit lower factor whose columns start at their diagonal, with strictly
// increasing rows and a pattern closed under elimination; D: the pivots;
// part: its supernodes (find_supernodes on the same pattern). Z_x[k]
// receives entry (L_i[k], column of k) of inv(L D L'). Input that does not
// fit these rules throws std::invalid_argument.
void takahashi_supernodal(const std::vector<int>& L_p, const std::vector<int>& L_i,
                          const std::vector<double>& L_x, const std::vector<double>& D,
                          const SupernodePartition& part, std::vector<double>& Z_x);

// The dense kernels pay when most of the factor lies in wide supernodes.
bool supernodal_inverse_pays(const std::vector<int>& L_p, const SupernodePartition& part);

// How the selected inverse is computed: chosen from the factor's supernodes,
// or forced (for comparisons).
enum class SelectedInverseMethod { automatic = 0, supernodal = 1, columns = 2 };

// The selected inverse of a factor whose pattern starts every column at its
// diagonal (a checked Cholesky pattern), by the method asked for.
void selected_inverse(const std::vector<int>& L_p, const std::vector<int>& L_i,
                      const std::vector<double>& L_x, const std::vector<double>& D,
                      std::vector<double>& Z_x,
                      SelectedInverseMethod method = SelectedInverseMethod::automatic);

// As above on the layout the factor was computed on (supernodal_layout of
// the same L_p and L_i): its supernodes and row structures are used as they
// are, checked when the layout was built; only the column lengths of L_p are
// compared with them.
void selected_inverse(const SupernodalLayout& layout, const std::vector<int>& L_p,
                      const std::vector<int>& L_i, const std::vector<double>& L_x,
                      const std::vector<double>& D, std::vector<double>& Z_x,
                      SelectedInverseMethod method = SelectedInverseMethod::automatic);

}  // namespace chol
}  // namespace tessivorn

#endif
