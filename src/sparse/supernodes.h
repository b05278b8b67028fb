// Fundamental supernodes of a Cholesky factor pattern: runs of consecutive
// columns j, j+1, ... whose rows below the run are identical, so that the run
// and the rows under it form one dense trapezoidal block. Dense kernels on
// these blocks (factorisation, selected inverse) replace entry-by-entry work
// where the factor fills in. The pattern itself is unchanged: values stay in
// the compressed columns (L_p, L_i, L_x) that every other routine reads.
#ifndef TESSIVORN_SPARSE_SUPERNODES_H
#define TESSIVORN_SPARSE_SUPERNODES_H

#include <vector>

namespace tessivorn {
namespace chol {

struct SupernodePartition {
  // Supernode s holds columns first_col[s] .. first_col[s + 1] - 1; its row
  // structure is the rows of its first column (L_i[L_p[first_col[s]]] ..),
  // the supernode's own columns first.
  std::vector<int> first_col;
  // Supernode of each column.
  std::vector<int> of_col;
  int count() const { return static_cast<int>(first_col.size()) - 1; }
};

// Partition of a lower pattern whose columns start at their diagonal entry and
// have strictly ascending rows (a checked CholPattern's L1). Column j + 1 joins
// j's supernode when column j's rows after its diagonal are exactly column
// j + 1's rows. max_width bounds a supernode's column count (0: no bound).
SupernodePartition find_supernodes(const std::vector<int>& L_p, const std::vector<int>& L_i,
                                   int max_width = 0);

}  // namespace chol
}  // namespace tessivorn

#endif
