/*
 * Copies the upper triangle of an Eigen matrix into compressed columns, one column at a time.
 * Entries with row <= column and a nonzero value are gathered and sorted by row only when not
 * already strictly increasing. Only the first stored value of each row is kept.
 */
#include "sparse/symmetric_input.h"

#include <algorithm>
#include <utility>

namespace tessivorn {
namespace chol {

void upper_triangle_csc(const Eigen::SparseMatrix<double>& H, std::vector<int>& H_p,
                        std::vector<int>& H_i, std::vector<double>& H_x) {
  const int n = static_cast<int>(H.cols());
  H_p.assign(1, 0);
  H_i.clear();
  H_x.clear();
  std::vector<std::pair<int, double>> column;
  for (int c = 0; c < n; ++c) {
    column.clear();
    for (Eigen::SparseMatrix<double>::InnerIterator it(H, c); it; ++it) {
      const int r = static_cast<int>(it.row());
      if (r <= c && !(it.value() == 0.0)) column.emplace_back(r, it.value());
    }
    // Compressed Eigen matrices come with strictly increasing rows (the
    // comparison with <= finds ties too): no sort then.
    const bool increasing = std::is_sorted(
        column.begin(), column.end(),
        [](const std::pair<int, double>& a, const std::pair<int, double>& b) {
          return a.first <= b.first;
        });
    // The stable sort keeps repeated rows in stored order, so the skip below keeps the first
    // stored one: rows 2, 2 with values 1.0, 4.0 give 1.0.
    if (!increasing)
      std::stable_sort(column.begin(), column.end(),
                       [](const std::pair<int, double>& a, const std::pair<int, double>& b) {
                         return a.first < b.first;
                       });
    for (size_t k = 0; k < column.size(); ++k) {
      if (k > 0 && column[k].first == column[k - 1].first) continue;
      H_i.push_back(column[k].first);
      H_x.push_back(column[k].second);
    }
    H_p.push_back(static_cast<int>(H_i.size()));
  }
}

}  // namespace chol
}  // namespace tessivorn
