// Blocked LDL' of a dense panel: columns are factorised in slabs by scalar
// loops, and each slab updates the columns right of it with one matrix
// product, where nearly all the work of a wide block is done.
#include "sparse/dense_ldl.h"

#include <RcppEigen.h>

#include <algorithm>
#include <cstddef>

namespace tessivorn {
namespace chol {

namespace {

// Columns factorised by scalar loops before the product updates the rest:
// the scalar part costs m * slab per column, the product runs at matrix
// speed once its inner dimension reaches a few dozen.
constexpr int slab_width = 32;

typedef Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> Block;

// Columns j0 .. j1 - 1 of the panel, rows from j0 down, left-looking within
// the slab (earlier slabs are already applied).
void factor_slab(double* P, int m, int j0, int j1, double* D) {
  for (int j = j0; j < j1; ++j) {
    double* cj = P + static_cast<std::ptrdiff_t>(j) * m;
    for (int k = j0; k < j; ++k) {
      const double* ck = P + static_cast<std::ptrdiff_t>(k) * m;
      const double f = ck[j] * D[k];
      for (int r = j; r < m; ++r) cj[r] -= ck[r] * f;
    }
    const double d = cj[j];
    D[j] = d;
    cj[j] = 1.0;
    for (int r = j + 1; r < m; ++r) cj[r] /= d;
  }
}

}  // namespace

void dense_ldl_panel(double* P, int m, int w, double* D, std::vector<double>& scratch) {
  for (int j0 = 0; j0 < w; j0 += slab_width) {
    const int j1 = std::min(w, j0 + slab_width);
    factor_slab(P, m, j0, j1, D);
    if (j1 == w) break;
    const int rows = m - j1, cols = w - j1, width = j1 - j0;
    // W = L(j1:m, slab) * diag(D(slab)); then A(j1:m, j1:w) -= W L(j1:w, slab)'.
    if (scratch.size() < static_cast<size_t>(rows) * width)
      scratch.resize(static_cast<size_t>(rows) * width);
    Block W(scratch.data(), rows, width, Eigen::OuterStride<>(rows));
    const Block L_slab(P + static_cast<std::ptrdiff_t>(j0) * m + j1, rows, width,
                       Eigen::OuterStride<>(m));
    W = L_slab * Eigen::Map<const Eigen::VectorXd>(D + j0, width).asDiagonal();
    Block trailing(P + static_cast<std::ptrdiff_t>(j1) * m + j1, rows, cols,
                   Eigen::OuterStride<>(m));
    const auto V = L_slab.topRows(cols);
    trailing.topRows(cols).triangularView<Eigen::Lower>() -= W.topRows(cols) * V.transpose();
    if (rows > cols) trailing.bottomRows(rows - cols).noalias() -= W.bottomRows(rows - cols) * V.transpose();
  }
}

}  // namespace chol
}  // namespace tessivorn
