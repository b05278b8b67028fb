// Left-looking LDL' on a fixed pattern and the inverse-factor updates. The
// patterns are closed under elimination, so entries outside them are zero;
// each function checks the arrays it indexes with before the numeric work.
#include "sparse/chol_update.h"

#include "sparse/factor_pattern.h"
#include "sparse/symmetric_input.h"

#include <algorithm>
#include <cmath>

namespace {

using tessivorn::chol::check_csc_arrays;
using tessivorn::chol::log_det_from_pivots;
using tessivorn::chol::mirror_upper_triangle;
using tessivorn::chol::RowLists;
using tessivorn::chol::row_lists;

// Gives -1 on an empty p, so each caller stops on an empty pointer array first.
int ncols_of(const std::vector<int>& p) { return static_cast<int>(p.size()) - 1; }

}  // namespace

namespace tessivorn {
namespace chol {

// For each column i, the column of the permuted H is scattered into the dense accumulator w.
// Updates from earlier columns are then subtracted, w[i] becomes the pivot, and the rows below it
// are divided by that pivot. Only the positions touched are cleared afterwards, so each column
// costs work in proportion to its entries, not n.
template <class T>
double chol_update_csc(const std::vector<int>& H_p, const std::vector<int>& H_i,
                       const std::vector<T>& H_x, const std::vector<int>& perm,
                       const std::vector<int>& L_p, const std::vector<int>& L_i,
                       std::vector<T>& L_x, std::vector<T>& D) {
  const int n = check_factor_inputs("chol_update_csc", H_p, H_i, H_x.size(), perm, L_p, L_i);
  D.resize(n, T(0));
  L_x.resize(L_i.size(), T(0));
  const std::vector<int> perm_inv = inverse_permutation(perm);

  // Column perm[i] of the full symmetric H is column i of the permuted matrix.
  std::vector<int> full_p, full_i, next;
  std::vector<T> full_x;
  mirror_upper_triangle(H_p, H_i, H_x, n, full_p, full_i, full_x, next);

  const RowLists rows = row_lists(L_p, L_i, n, true);
  std::vector<T> w(n, T(0));
  std::vector<int> stamp(n, -1), touched;
  touched.reserve(n);
  // The stamp marks which column last touched position j, so w needs no full reset. A false return
  // tells the scatter that j already holds a value for this column.
  auto touch = [&](int j, int col) {
    if (stamp[j] == col) return false;
    stamp[j] = col;
    touched.push_back(j);
    return true;
  };

  for (int i = 0; i < n; ++i) {
    // Column i of the permuted matrix; a repeated entry counts once (first).
    const int hc = perm[i];
    for (int k = full_p[hc]; k < full_p[hc + 1]; ++k) {
      const int j = perm_inv[full_i[k]];
      // The first of repeated H entries is kept: a later duplicate finds the stamp already set and
      // is skipped.
      if (touch(j, i)) w[j] = full_x[k];
    }
    // Updates from the earlier columns k that hold row i, in increasing k.
    for (int e = rows.start[i]; e < rows.start[i + 1]; ++e) {
      const int k = rows.col[e];
      const T l_ik = L_x[rows.pos[e]];
      for (int q = L_p[k]; q < L_p[k + 1]; ++q) {
        const int r = L_i[q];
        // Rows above i belong to earlier columns of the factor, not to column i.
        if (r < i) continue;
        touch(r, i);
        // For example, l_ik = 0.5, D[k] = 4 and L_x[q] = 0.25 subtract 0.5 from w[r]. touch also
        // records r so that it is cleared afterwards.
        w[r] -= l_ik * D[k] * L_x[q];
      }
    }
    D[i] = w[i];
    for (int q = L_p[i]; q < L_p[i + 1]; ++q) {
      const int r = L_i[q];
      // The diagonal of L is stored as a unit 1, and the pivot itself goes to D.
      if (r == i) L_x[q] = T(1);
      else if (r > i) L_x[q] = w[r] / D[i];
    }
    // Clearing only the touched positions leaves w all zero for the next column.
    for (int j : touched) w[j] = T(0);
    touched.clear();
  }

  return log_det_from_pivots(D);
}

// Only the double instantiation is emitted here; other types need their own.
template double chol_update_csc<double>(const std::vector<int>&, const std::vector<int>&,
                                        const std::vector<double>&, const std::vector<int>&,
                                        const std::vector<int>&, const std::vector<int>&,
                                        std::vector<double>&, std::vector<double>&);

}  // namespace chol
}  // namespace tessivorn

// Copies H's upper triangle into compressed columns, then runs the same factorisation as
// chol_update_csc.
double chol_update(const Eigen::SparseMatrix<double>& H, const std::vector<int>& perm,
                   const std::vector<int>& L_p, const std::vector<int>& L_i,
                   std::vector<double>& L_x, std::vector<double>& D) {
  if (H.rows() != H.cols()) Rcpp::stop("chol_update: H must be square");
  std::vector<int> H_p, H_i;
  std::vector<double> H_x;
  tessivorn::chol::upper_triangle_csc(H, H_p, H_i, H_x);
  return tessivorn::chol::chol_update_csc<double>(H_p, H_i, H_x, perm, L_p, L_i, L_x, D);
}

// Fills column i of the inverse of the unit lower L by solving L y = e_i on Linv's pattern. y is
// dense and holds only column i's values at a time.
void linv_update(const std::vector<int>& L_p, const std::vector<int>& L_i,
                 const std::vector<double>& L_x, const std::vector<int>& Linv_p,
                 const std::vector<int>& Linv_i, std::vector<double>& Linv_x) {
  if (L_p.empty()) Rcpp::stop("linv_update: L_p is empty");
  const int n = ncols_of(L_p);
  if (Linv_p.size() != L_p.size()) Rcpp::stop("linv_update: Linv_p length must be nrow + 1");
  if (L_x.size() != L_i.size()) Rcpp::stop("linv_update: L_i and L_x length must match");
  check_csc_arrays("linv_update: L", L_p, L_i, -1, n, n);
  check_csc_arrays("linv_update: Linv", Linv_p, Linv_i, -1, n, n);

  Linv_x.assign(Linv_i.size(), 0.0);
  const RowLists rows = row_lists(L_p, L_i, n, true);
  std::vector<double> y(n, 0.0);
  for (int i = 0; i < n; ++i) {
    // If Linv's pattern lacks (i, i), y[i] stays 0 and the whole column comes out zero.
    for (int q = Linv_p[i]; q < Linv_p[i + 1]; ++q) {
      if (Linv_i[q] != i) continue;
      y[i] = 1.0;
      Linv_x[q] = 1.0;
    }
    // Solve L y = e_i on the pattern, row by row in stored order.
    for (int q = Linv_p[i]; q < Linv_p[i + 1]; ++q) {
      const int r = Linv_i[q];
      if (r <= i) continue;
      const int* cols = rows.col.data();
      // y is zero at every row below i in this column, so columns of row r before i are skipped by
      // a binary search.
      const int* from = std::lower_bound(cols + rows.start[r], cols + rows.start[r + 1], i);
      double sum = 0.0;
      for (const int* e = from; e != cols + rows.start[r + 1]; ++e) {
        const double l = L_x[rows.pos[e - cols]];
        if (l != 0.0) sum += l * y[*e];
      }
      // Later rows read y[r]. This works because Linv's rows are increasing, so every value is
      // solved before it is used.
      Linv_x[q] = -sum;
      y[r] = -sum;
    }
    // Resets y only on this column's pattern, leaving it zero for the next i.
    for (int q = Linv_p[i]; q < Linv_p[i + 1]; ++q) y[Linv_i[q]] = 0.0;
  }
}

// The entry at row r of column i gets D[i]^(-1/2) times Linv(i, perm_inv[r]), or 0 if Linv has no
// entry there. This maps the permuted inverse factor back to the original row order.
void half_h_inv_update(const std::vector<int>& Linv_p, const std::vector<int>& Linv_i,
                       const std::vector<double>& Linv_x, const std::vector<double>& D,
                       const std::vector<int>& perm_inv,
                       const std::vector<int>& half_H_inv_p,
                       const std::vector<int>& half_H_inv_i,
                       std::vector<double>& half_H_inv_x) {
  if (Linv_p.empty()) Rcpp::stop("half_h_inv_update: Linv_p is empty");
  const int n = ncols_of(Linv_p);
  if (Linv_x.size() != Linv_i.size())
    Rcpp::stop("half_h_inv_update: Linv_i and Linv_x length must match");
  if (D.size() != static_cast<size_t>(n))
    Rcpp::stop("half_h_inv_update: d length must equal nrow");
  if (perm_inv.size() != static_cast<size_t>(n))
    Rcpp::stop("half_h_inv_update: perm_inv length must equal nrow");
  if (half_H_inv_p.size() != Linv_p.size())
    Rcpp::stop("half_h_inv_update: half_H_inv_p length must be nrow + 1");
  check_csc_arrays("half_h_inv_update: Linv", Linv_p, Linv_i, -1, n, n);
  check_csc_arrays("half_h_inv_update: half_H_inv", half_H_inv_p, half_H_inv_i, -1, n, n);
  for (int r = 0; r < n; ++r)
    if (perm_inv[r] < 0 || perm_inv[r] >= n)
      Rcpp::stop("half_h_inv_update: perm_inv[%d] = %d is outside [0, %d)", r, perm_inv[r], n);

  half_H_inv_x.assign(half_H_inv_i.size(), 0.0);
  // Row i of M, scattered by column, gives M[i][c] for every c at once.
  const RowLists m_rows = row_lists(Linv_p, Linv_i, n, false);
  std::vector<double> m_row(n, 0.0);
  // stamp[c] == i marks the values written for row i. Stale values from earlier rows are then
  // ignored without clearing m_row.
  std::vector<int> stamp(n, -1);
  for (int i = 0; i < n; ++i) {
    for (int e = m_rows.start[i]; e < m_rows.start[i + 1]; ++e) {
      m_row[m_rows.col[e]] = Linv_x[m_rows.pos[e]];
      stamp[m_rows.col[e]] = i;
    }
    // For example, D[i] = 4 gives a scale of 0.5.
    const double scale = std::pow(D[i], -0.5);
    for (int q = half_H_inv_p[i]; q < half_H_inv_p[i + 1]; ++q) {
      const int c = perm_inv[half_H_inv_i[q]];
      half_H_inv_x[q] = scale * (stamp[c] == i ? m_row[c] : 0.0);
    }
  }
}

// Each entry (r, k) with r <= k of H_inv's pattern gets the dot product of rows r and k of
// half_H_inv, that is (S S')(r, k). Entries below the diagonal are left 0.
void h_inv_update(const std::vector<int>& half_H_inv_p,
                  const std::vector<int>& half_H_inv_i,
                  const std::vector<double>& half_H_inv_x,
                  const std::vector<int>& H_inv_p, const std::vector<int>& H_inv_i,
                  std::vector<double>& H_inv_x) {
  if (half_H_inv_p.empty()) Rcpp::stop("h_inv_update: half_H_inv_p is empty");
  const int n = ncols_of(half_H_inv_p);
  if (half_H_inv_x.size() != half_H_inv_i.size())
    Rcpp::stop("h_inv_update: half_H_inv_i and half_H_inv_x length must match");
  if (H_inv_p.size() != half_H_inv_p.size())
    Rcpp::stop("h_inv_update: H_inv_p length must be nrow + 1");
  check_csc_arrays("h_inv_update: half_H_inv", half_H_inv_p, half_H_inv_i, -1, n, n);
  check_csc_arrays("h_inv_update: H_inv", H_inv_p, H_inv_i, -1, n, n);

  H_inv_x.assign(H_inv_i.size(), 0.0);
  // Rows of S as (column, value) lists in increasing column order.
  std::vector<int> row_p(n + 1, 0);
  // Counting sort of the rows: row indices [0, 2, 2] with n = 3 give row_p = [0, 1, 1, 3].
  for (int r : half_H_inv_i) ++row_p[r + 1];
  for (int r = 0; r < n; ++r) row_p[r + 1] += row_p[r];
  std::vector<int> row_col(half_H_inv_i.size()), next(row_p.begin(), row_p.end() - 1);
  std::vector<double> row_val(half_H_inv_i.size());
  // Walking columns in increasing order leaves each row list sorted by column, which the merge
  // below requires.
  for (int c = 0; c < n; ++c) {
    for (int q = half_H_inv_p[c]; q < half_H_inv_p[c + 1]; ++q) {
      const int r = half_H_inv_i[q];
      row_col[next[r]] = c;
      row_val[next[r]++] = half_H_inv_x[q];
    }
  }
  for (int k = 0; k < n; ++k) {
    for (int q = H_inv_p[k]; q < H_inv_p[k + 1]; ++q) {
      const int r = H_inv_i[q];
      if (r > k) continue;
      double sum = 0.0;
      int a = row_p[r], b = row_p[k];
      // The merge advances the smaller column index and multiplies only where both rows hold the
      // same column.
      while (a < row_p[r + 1] && b < row_p[k + 1]) {
        if (row_col[a] < row_col[b]) ++a;
        else if (row_col[b] < row_col[a]) ++b;
        else sum += row_val[a++] * row_val[b++];
      }
      H_inv_x[q] = sum;
    }
  }
}

// Linear search of one column for row, returning the first match or 0. An out-of-range col,
// pointers that run past i or x, and negative row indices all give 0 rather than reading outside
// the arrays.
double csc_entry(size_t row, size_t col, const std::vector<int>& p,
                 const std::vector<int>& i, const std::vector<double>& x) {
  if (p.size() < 2 || col >= p.size() - 1) return 0.0;
  const long long end = std::min<long long>(
      p[col + 1], static_cast<long long>(std::min(i.size(), x.size())));
  for (long long k = std::max(0, p[col]); k < end; ++k)
    if (i[k] >= 0 && static_cast<size_t>(i[k]) == row) return x[k];
  return 0.0;
}
