// The symmetric matrices the factorisations take: the upper triangle in
// compressed columns (copied from an Eigen matrix when needed), mirrored
// into full columns so that one column of the permuted matrix is one pass
// over one column, and log det from the pivots of L D L'.
#ifndef TESSIVORN_SPARSE_SYMMETRIC_INPUT_H
#define TESSIVORN_SPARSE_SYMMETRIC_INPUT_H

#include <RcppEigen.h>

#include <cmath>
#include <vector>

namespace tessivorn {
namespace chol {

// The upper triangle of H (entries with row <= column), explicit zeros
// dropped (NaN is kept: it is not 0), one value per row (the first stored),
// rows increasing. The outputs are overwritten; their capacity is reused.
void upper_triangle_csc(const Eigen::SparseMatrix<double>& H, std::vector<int>& H_p,
                        std::vector<int>& H_i, std::vector<double>& H_x);

// Full columns of the symmetric matrix whose upper triangle is (H_p, H_i,
// H_x); stored entries below the diagonal are ignored. Both copies of a pair
// come from the same stored entry, and entries keep their stored order, so
// the first of repeated entries comes first in its full column too. `next`
// is work space.
template <class T>
void mirror_upper_triangle(const std::vector<int>& H_p, const std::vector<int>& H_i,
                           const std::vector<T>& H_x, int n, std::vector<int>& full_p,
                           std::vector<int>& full_i, std::vector<T>& full_x,
                           std::vector<int>& next) {
  full_p.assign(static_cast<size_t>(n) + 1, 0);
  for (int c = 0; c < n; ++c) {
    for (int k = H_p[c]; k < H_p[c + 1]; ++k) {
      const int r = H_i[k];
      if (r > c) continue;
      ++full_p[c + 1];
      if (r < c) ++full_p[r + 1];
    }
  }
  for (int c = 0; c < n; ++c) full_p[c + 1] += full_p[c];
  full_i.resize(full_p[n]);
  full_x.resize(full_p[n]);
  next.assign(full_p.begin(), full_p.end() - 1);
  for (int c = 0; c < n; ++c) {
    for (int k = H_p[c]; k < H_p[c + 1]; ++k) {
      const int r = H_i[k];
      if (r > c) continue;
      full_i[next[c]] = r;
      full_x[next[c]++] = H_x[k];
      if (r < c) {
        full_i[next[r]] = c;
        full_x[next[r]++] = H_x[k];
      }
    }
  }
}

// Sum of log D[i], or NA_REAL when a pivot is not positive and finite.
template <class T>
double log_det_from_pivots(const std::vector<T>& D) {
  double log_det = 0.0;
  for (const T& pivot : D) {
    const double d = static_cast<double>(pivot);
    if (!(d > 0.0) || !std::isfinite(d)) return NA_REAL;
    log_det += std::log(d);
  }
  return log_det;
}

}  // namespace chol
}  // namespace tessivorn

#endif
