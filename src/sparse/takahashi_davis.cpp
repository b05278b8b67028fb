// Sparse inverse subset of a precision matrix: the recurrence on the factor
// pattern, and the R routine that factorises Q on a given ordering and
// pattern and returns the inverse entries in Q's own ordering.
#include "sparse/takahashi_davis.h"

#include "sparse/csc_validation.h"
#include "sparse/routines.h"
#include "sparse/chol_supernodal.h"
#include "sparse/chol_update.h"
#include "sparse/factor_pattern.h"
#include "sparse/takahashi_supernodal.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tessivorn {
namespace chol {

// Builds a by-row index of L's off-diagonal entries and seeds each diagonal of Z with 1 / D. It
// then finishes columns from last to first with a dense vector d. With n = 2, L(1, 0) = l and
// pivots d0, d1 it gives Z(1, 1) = 1/d1, Z(1, 0) = -l/d1 and Z(0, 0) = 1/d0 + l*l/d1.
template <class T>
void takahashi_davis(const std::vector<int>& L_p, const std::vector<int>& L_i,
                     const std::vector<T>& L_x, const std::vector<T>& D,
                     std::vector<T>& Z_x) {
  if (L_p.size() < 2) throw std::invalid_argument("takahashi_davis: L has no columns");
  const int n = static_cast<int>(L_p.size()) - 1;
  if (D.size() != static_cast<size_t>(n))
    throw std::invalid_argument("takahashi_davis: D length must equal nrow(L)");
  if (L_x.size() != L_i.size())
    throw std::invalid_argument("takahashi_davis: Lx and Li lengths differ");
  // The arrays drive every index below.
  if (L_p[0] != 0 || static_cast<size_t>(L_p[n]) != L_i.size())
    throw std::invalid_argument("takahashi_davis: L column pointers are malformed");
  for (int j = 0; j < n; ++j)
    if (L_p[j + 1] < L_p[j])
      throw std::invalid_argument("takahashi_davis: L column pointers are malformed");
  for (int r : L_i)
    if (r < 0 || r >= n)
      throw std::invalid_argument("takahashi_davis: L row index out of range");

  // Z_x starts at zero. Each column collects its 1 / D seed and the shares subtracted by later
  // columns.
  Z_x.assign(L_i.size(), T(0));
  // Off-diagonal entries by row, in increasing column order (filled by column).
  std::vector<int> row_p(n + 1, 0);
  for (int j = 0; j < n; ++j)
    for (int k = L_p[j]; k < L_p[j + 1]; ++k)
      if (L_i[k] != j) ++row_p[L_i[k] + 1];
  for (int r = 0; r < n; ++r) row_p[r + 1] += row_p[r];
  // row_pos keeps each entry's position in L_x, so L(i, c) can be read while row i is walked.
  std::vector<int> row_col(row_p[n]), row_pos(row_p[n]), next(row_p.begin(), row_p.end() - 1);
  for (int i = 0; i < n; ++i) {
    bool has_diagonal = false;
    for (int k = L_p[i]; k < L_p[i + 1]; ++k) {
      const int r = L_i[k];
      if (r == i) {
        has_diagonal = true;
        Z_x[k] = T(1) / D[i];
      } else {
        row_col[next[r]] = i;
        row_pos[next[r]++] = k;
      }
    }
    if (!has_diagonal) throw std::invalid_argument("takahashi_davis: missing diagonal in L");
  }

  std::vector<T> d(n, T(0));
  // When step i begins, every later column k holding row i has subtracted its share. Column i of
  // Z_x is then final and is spread into d.
  for (int i = n - 1; i >= 0; --i) {
    for (int k = L_p[i]; k < L_p[i + 1]; ++k) d[L_i[k]] = Z_x[k];
    // Z[c][i] for the columns c < i that hold row i, from the largest c down.
    for (int e = row_p[i + 1] - 1; e >= row_p[i]; --e) {
      const int c = row_col[e];
      T sum = T(0);
      for (int q = L_p[c]; q < L_p[c + 1]; ++q)
        if (L_i[q] > c) sum += L_x[q] * d[L_i[q]];
      // Column c's rows r > c either lie in row i's set, done already since c goes down, or are at
      // or below i and spread from column i. Closure under elimination gives this.
      d[c] = -sum;
    }
    // Their share in the columns c, which are finished later.
    for (int e = row_p[i + 1] - 1; e >= row_p[i]; --e) {
      const int c = row_col[e];
      const T l = L_x[row_pos[e]];
      // Z(r, c) loses Z(r, i) L(i, c) for every row r of column c, diagonal included. This is the
      // k = i term of Z(r, c) = [r = c] / D(c) - sum over k > c of Z(r, k) L(k, c).
      for (int q = L_p[c]; q < L_p[c + 1]; ++q) Z_x[q] -= d[L_i[q]] * l;
    }
    // d is cleared entry by entry, so each step costs only the entries it touched and d is zero
    // for the next step.
    for (int e = row_p[i]; e < row_p[i + 1]; ++e) d[row_col[e]] = T(0);
    for (int k = L_p[i]; k < L_p[i + 1]; ++k) {
      // The slots of column i in d were not changed since the scatter, so this writes them back
      // and zeroes them.
      Z_x[k] = d[L_i[k]];
      d[L_i[k]] = T(0);
    }
  }
}

// Explicit instantiation: the template body is in this file, so only the double version can be
// linked from code that sees just the header.
template void takahashi_davis<double>(const std::vector<int>&, const std::vector<int>&,
                                      const std::vector<double>&, const std::vector<double>&,
                                      std::vector<double>&);

}  // namespace chol
}  // namespace tessivorn

namespace {

// Every nonzero off-diagonal entry of Q's upper triangle, moved to the
// factor's ordering, must be an entry of L1; otherwise the factorisation on
// L1 would silently drop it.
void check_pattern_covers_q(const CscMatrix& q, const std::vector<int>& perm_inv,
                            const CscMatrix& l1) {
  // Buckets each nonzero strict-upper entry of Q by its permuted lower position (column min, row
  // max), then checks each needed row against L1's column. With perm_inv = [2, 0, 1], Q's entry
  // (0, 2) maps to positions 2 and 1, so L1 must hold (2, 1). NaN counts as nonzero.
  const int n = q.nrow;
  std::vector<int> need_p(n + 1, 0);
  for (int c = 0; c < n; ++c)
    for (int k = q.p[c]; k < q.p[c + 1]; ++k)
      if (q.i[k] < c && !(q.x[k] == 0.0))
        ++need_p[std::min(perm_inv[q.i[k]], perm_inv[c]) + 1];
  for (int j = 0; j < n; ++j) need_p[j + 1] += need_p[j];
  std::vector<int> need_row(need_p[n]), next(need_p.begin(), need_p.end() - 1);
  for (int c = 0; c < n; ++c) {
    for (int k = q.p[c]; k < q.p[c + 1]; ++k) {
      if (!(q.i[k] < c) || q.x[k] == 0.0) continue;
      const int a = perm_inv[q.i[k]], b = perm_inv[c];
      need_row[next[std::min(a, b)]++] = std::max(a, b);
    }
  }
  // mark[r] == j means row r is in column j of L1; stamping with j avoids clearing mark between
  // columns.
  std::vector<int> mark(n, -1);
  for (int j = 0; j < n; ++j) {
    for (int k = l1.p[j]; k < l1.p[j + 1]; ++k) mark[l1.i[k]] = j;
    for (int e = need_p[j]; e < need_p[j + 1]; ++e)
      if (mark[need_row[e]] != j)
        Rcpp::stop("takahashi_davis: L1 has no entry (%d, %d) for a nonzero of the "
                   "permuted Q",
                   need_row[e], j);
  }
}

void check_csc(const char* what, const CscMatrix& m, bool with_values) {
  const int dim[2] = {m.nrow, m.ncol};
  static const int no_columns = 0;
  // An empty p is passed as a pointer to a static zero, since data() of an empty vector need not
  // point to readable memory.
  check_csc_structure(what, dim, 2, m.p.empty() ? &no_columns : m.p.data(),
                      static_cast<R_xlen_t>(m.p.size()), m.i.data(),
                      static_cast<R_xlen_t>(m.i.size()),
                      with_values ? static_cast<R_xlen_t>(m.x.size()) : -1, true);
}

// Q's factor on the pattern L1, by dense supernodal blocks where they pay
// (as in the inner optimisation), and the inverse on L1's pattern.
void factor_and_invert(const CscMatrix& q, const std::vector<int>& perm, const CscMatrix& l1,
                       std::vector<double>& Z_x) {
  using namespace tessivorn::chol;
  std::vector<double> L_x(l1.i.size(), 0.0), D(q.nrow, 0.0);
  // Without diagonal-first columns no supernodal layout is built; the compressed-column update and
  // selected_inverse with its default method are used.
  if (!starts_at_diagonals(l1.p, l1.i)) {
    if (!std::isfinite(chol_update_csc<double>(q.p, q.i, q.x, perm, l1.p, l1.i, L_x, D)))
      Rcpp::stop("takahashi_davis: Q is not positive definite");
    selected_inverse(l1.p, l1.i, L_x, D, Z_x);
    return;
  }
  const SupernodalLayout layout = supernodal_layout(l1.p, l1.i);
  SupernodalWork work;
  const double log_det =
      supernodes_pay(layout)
          ? chol_update_supernodal(q.p, q.i, q.x, perm, l1.p, l1.i, layout, L_x, D, work)
          : chol_update_csc<double>(q.p, q.i, q.x, perm, l1.p, l1.i, L_x, D);
  // A non-finite result from either factorisation is reported as Q not positive definite.
  if (!std::isfinite(log_det)) Rcpp::stop("takahashi_davis: Q is not positive definite");
  selected_inverse(layout, l1.p, l1.i, L_x, D, Z_x);
}

}  // namespace

SEXP takahashi_davis_matrix(Rcpp::S4 Q, Rcpp::IntegerVector perm, Rcpp::S4 L1) {
  const CscMatrix q(Q);
  const CscMatrix l1(L1);
  const std::vector<int> pv = tessivorn_as_int_vec(perm);
  const int n = q.nrow;
  // Size checks run first, then structure, permutation, closure and coverage checks; only then is
  // Q factorised.
  if (n == 0 || q.ncol != n) Rcpp::stop("takahashi_davis: Q must be square");
  if (pv.size() != static_cast<size_t>(n))
    Rcpp::stop("takahashi_davis: perm length must equal nrow(Q)");
  if (l1.nrow != n || l1.p.size() != static_cast<size_t>(n) + 1)
    Rcpp::stop("takahashi_davis: L1 dimensions do not match Q");
  // A pattern-only nMatrix, or a Q without x, has no values to factorise.
  if (Q.is("nMatrix") || !Q.hasSlot("x") || q.x.size() != q.i.size())
    Rcpp::stop("takahashi_davis: Q has no numeric values");

  using namespace tessivorn::chol;
  check_csc("takahashi_davis: Q", q, true);
  check_csc("takahashi_davis: L1", l1, false);
  if (!is_permutation(pv, n))
    Rcpp::stop("takahashi_davis: perm must be a permutation of 0..nrow(Q)-1");
  check_lower_pattern("takahashi_davis: L1", l1.p, l1.i, false);
  const int open = first_unclosed_column(l1.p, l1.i);
  if (open >= 0)
    Rcpp::stop("takahashi_davis: L1 is not closed under elimination (column %d)", open);
  check_pattern_covers_q(q, inverse_permutation(pv), l1);

  std::vector<double> Z_x;
  factor_and_invert(q, pv, l1, Z_x);

  // Back to Q's ordering, both triangles.
  std::vector<std::vector<std::pair<int, double>>> columns(n);
  for (int c = 0; c < n; ++c) {
    for (int k = l1.p[c]; k < l1.p[c + 1]; ++k) {
      // perm[k] is the column of Q that becomes k, so L1's entry (r, c) lands at (pv[r], pv[c]).
      // Off-diagonal entries are written to both triangles.
      const int a = pv[l1.i[k]], b = pv[c];
      columns[b].emplace_back(a, Z_x[k]);
      if (a != b) columns[a].emplace_back(b, Z_x[k]);
    }
  }
  Rcpp::IntegerVector out_p(n + 1);
  // Sized for at most twice L1's entries; diagonals go in once. An L1 with 3 diagonal and 2 other
  // entries fills 7 of 10 slots, and the slots are trimmed below.
  Rcpp::IntegerVector out_i(2 * l1.i.size());
  Rcpp::NumericVector out_x(2 * l1.i.size());
  int nnz = 0;
  for (int c = 0; c < n; ++c) {
    // Rows are sorted in each column because mapping back through pv scrambles their order.
    std::sort(columns[c].begin(), columns[c].end(),
              [](const std::pair<int, double>& a, const std::pair<int, double>& b) {
                return a.first < b.first;
              });
    for (const auto& e : columns[c]) {
      out_i[nnz] = e.first;
      out_x[nnz++] = e.second;
    }
    out_p[c + 1] = nnz;
  }
  Rcpp::S4 out("dgCMatrix");
  out.slot("Dim") = Rcpp::IntegerVector::create(n, n);
  out.slot("i") = Rcpp::IntegerVector(out_i.begin(), out_i.begin() + nnz);
  out.slot("p") = out_p;
  out.slot("x") = Rcpp::NumericVector(out_x.begin(), out_x.begin() + nnz);
  out.slot("Dimnames") = Rcpp::List::create(R_NilValue, R_NilValue);
  if (out.hasSlot("factors")) out.slot("factors") = Rcpp::List();
  return out;
}
