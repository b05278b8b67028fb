// Pattern of the Cholesky factor of a symmetric pattern under an ordering.
#ifndef TESSIVORN_SPARSE_SYMBOLIC_FACTOR_H
#define TESSIVORN_SPARSE_SYMBOLIC_FACTOR_H

#include <vector>

namespace tessivorn {
namespace chol {

struct FactorPattern {
  std::vector<int> p;  // n + 1 column offsets
  std::vector<int> i;  // rows, ascending in each column, diagonal first
};

// The exact pattern of L (diagonal included) for P A P' = L D L', where
// (A_p, A_i) holds at least one triangle of A in compressed columns (entries
// of both triangles and the diagonal are allowed) and perm[k] is the column
// of A that becomes column k. Inputs must be checked by the caller.
FactorPattern symbolic_factor_pattern(int n, const std::vector<int>& A_p,
                                      const std::vector<int>& A_i,
                                      const std::vector<int>& perm);

}  // namespace chol
}  // namespace tessivorn

#endif
