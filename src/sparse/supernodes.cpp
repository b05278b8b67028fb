/*
 * Splits a lower factor pattern's columns into supernodes in one left-to-right pass. Each column
 * takes the current supernode's number. Column j + 1 starts a new supernode unless the width bound
 * allows it and column j's rows below its diagonal equal column j + 1's rows. first_col ends with
 * n.
 */
#include "sparse/supernodes.h"

#include <algorithm>

namespace tessivorn {
namespace chol {

namespace {

// Column j's rows after its diagonal equal column j + 1's rows.
bool continues_supernode(const std::vector<int>& L_p, const std::vector<int>& L_i, int j) {
  const int below = L_p[j + 1] - L_p[j] - 1;
  const int next = L_p[j + 2] - L_p[j + 1];
  // A column holding only its diagonal never continues a supernode.
  if (below != next || below == 0) return false;
  return std::equal(L_i.begin() + L_p[j] + 1, L_i.begin() + L_p[j + 1],
                    L_i.begin() + L_p[j + 1]);
}

}  // namespace

SupernodePartition find_supernodes(const std::vector<int>& L_p, const std::vector<int>& L_i,
                                   int max_width) {
  SupernodePartition part;
  const int n = static_cast<int>(L_p.size()) - 1;
  part.of_col.resize(n > 0 ? n : 0);
  if (n <= 0) {
    part.first_col.assign(1, 0);
    return part;
  }
  part.first_col.push_back(0);
  for (int j = 0; j < n; ++j) {
    const int s = static_cast<int>(part.first_col.size()) - 1;
    part.of_col[j] = s;
    if (j + 1 == n) break;
    // j + 2 - first_col[s] is the width once column j + 1 joins: with first_col[s] = 0, j = 3 and
    // max_width = 4 it is 5, so column 4 starts a new supernode.
    const bool width_left = max_width <= 0 || j + 2 - part.first_col[s] <= max_width;
    if (!(width_left && continues_supernode(L_p, L_i, j))) part.first_col.push_back(j + 1);
  }
  part.first_col.push_back(n);
  return part;
}

}  // namespace chol
}  // namespace tessivorn
