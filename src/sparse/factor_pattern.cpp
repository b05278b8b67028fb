/*
 * Checks and derives the structure of a lower triangular factor pattern: its arrays go through the
 * general compressed-column check, and the pattern's inverse permutation, diagonal placement,
 * closure under elimination and row-wise access are then worked out. The later helpers index p and
 * i without bounds tests, so they rely on the arrays having passed these checks.
 */
#include "sparse/factor_pattern.h"

#include "sparse/csc_validation.h"

#include <string>

namespace tessivorn {
namespace chol {

void check_csc_arrays(const char* what, const std::vector<int>& p,
                      const std::vector<int>& i, long long x_len, int nrow, int ncol) {
  const int dim[2] = {nrow, ncol};
  // Gives a non-null pointer for an empty p; the length check then stops before it is read.
  static const int no_columns = 0;
  check_csc_structure(what, dim, 2, p.empty() ? &no_columns : p.data(),
                      static_cast<R_xlen_t>(p.size()), i.data(),
                      static_cast<R_xlen_t>(i.size()), static_cast<R_xlen_t>(x_len),
                      true);
}

int check_factor_inputs(const char* who, const std::vector<int>& H_p,
                        const std::vector<int>& H_i, size_t h_len,
                        const std::vector<int>& perm, const std::vector<int>& L_p,
                        const std::vector<int>& L_i) {
  // n is read from H_p, so at least one column is needed and an empty H stops here.
  if (H_p.size() < 2) Rcpp::stop("%s: H_p is empty", who);
  const int n = static_cast<int>(H_p.size()) - 1;
  if (perm.size() != static_cast<size_t>(n))
    Rcpp::stop("%s: perm length (%d) must match nrow (%d)", who, static_cast<int>(perm.size()),
               n);
  if (L_p.size() != static_cast<size_t>(n) + 1)
    Rcpp::stop("%s: p_out length must be nrow + 1", who);
  const std::string prefix(who);
  check_csc_arrays((prefix + ": H").c_str(), H_p, H_i, static_cast<long long>(h_len), n, n);
  check_csc_arrays((prefix + ": L").c_str(), L_p, L_i, -1, n, n);
  if (!is_permutation(perm, n))
    Rcpp::stop("%s: perm must be a permutation of 0..nrow-1", who);
  return n;
}

bool is_permutation(const std::vector<int>& perm, int n) {
  if (static_cast<long long>(perm.size()) != n) return false;
  std::vector<char> seen(perm.size(), 0);
  for (int v : perm) {
    // seen is indexed only after the range test, so an out-of-range value returns false without
    // writing outside; a repeated value finds seen already set.
    if (v < 0 || v >= n || seen[v]) return false;
    seen[v] = 1;
  }
  return true;
}

std::vector<int> inverse_permutation(const std::vector<int>& perm) {
  std::vector<int> inv(perm.size());
  // perm must already be a permutation: inv[perm[k]] = k, so perm {2, 0, 1} gives inv {1, 2, 0}.
  for (size_t k = 0; k < perm.size(); ++k) inv[perm[k]] = static_cast<int>(k);
  return inv;
}

void check_lower_pattern(const char* what, const std::vector<int>& p,
                         const std::vector<int>& i, bool require_diagonal) {
  const int n = static_cast<int>(p.size()) - 1;
  for (int j = 0; j < n; ++j) {
    for (int k = p[j]; k < p[j + 1]; ++k) {
      if (i[k] < j) Rcpp::stop("%s: entry (%d, %d) lies above the diagonal", what, i[k], j);
      if (k > p[j] && i[k] <= i[k - 1])
        Rcpp::stop("%s: row indices of column %d must be strictly increasing", what, j);
    }
    // Rows are ascending and none lies above the diagonal, so the diagonal,
    // when present, is the first entry.
    if (require_diagonal && (p[j] == p[j + 1] || i[p[j]] != j))
      Rcpp::stop("%s: column %d has no diagonal entry", what, j);
  }
}

bool starts_at_diagonals(const std::vector<int>& L_p, const std::vector<int>& L_i) {
  const int n = static_cast<int>(L_p.size()) - 1;
  for (int j = 0; j < n; ++j) {
    const int k = L_p[j];
    if (k < 0 || k >= L_p[j + 1] || static_cast<size_t>(k) >= L_i.size() || L_i[k] != j)
      return false;
  }
  return n > 0;
}

int first_unclosed_column(const std::vector<int>& p, const std::vector<int>& i) {
  const int n = static_cast<int>(p.size()) - 1;
  // First off-diagonal position of each column, and its parent in the
  // elimination tree (-1 for a root).
  std::vector<int> first(n), parent(n, -1);
  for (int j = 0; j < n; ++j) {
    int k = p[j];
    while (k < p[j + 1] && i[k] == j) ++k;
    first[j] = k;
    if (k < p[j + 1]) parent[j] = i[k];
  }
  // Children grouped by parent, so each parent column is marked once.
  std::vector<int> child_start(n + 1, 0), children(n);
  for (int j = 0; j < n; ++j)
    if (parent[j] >= 0) ++child_start[parent[j] + 1];
  // After the prefix sum, the children of q occupy child_start[q] .. child_start[q+1]-1.
  for (int q = 0; q < n; ++q) child_start[q + 1] += child_start[q];
  std::vector<int> fill = child_start;
  for (int j = 0; j < n; ++j)
    if (parent[j] >= 0) children[fill[parent[j]]++] = j;

  std::vector<int> mark(n, -1);
  int worst = -1;
  for (int q = 0; q < n; ++q) {
    if (child_start[q] == child_start[q + 1]) continue;
    // Marks are tagged with q, so marks left by an earlier parent never match and need no
    // clearing.
    for (int k = p[q]; k < p[q + 1]; ++k) mark[i[k]] = q;
    for (int c = child_start[q]; c < child_start[q + 1]; ++c) {
      const int j = children[c];
      // Every row of child j below its parent row must appear in column q; for example column 0
      // with rows {0, 2, 3} has parent 2, so column 2 must hold row 3. The smallest failing j is
      // kept.
      for (int k = first[j] + 1; k < p[j + 1]; ++k) {
        if (mark[i[k]] != q && (worst < 0 || j < worst)) {
          worst = j;
          break;
        }
      }
    }
  }
  return worst;
}

RowLists row_lists(const std::vector<int>& p, const std::vector<int>& i, int n,
                   bool strictly_lower) {
  RowLists rl;
  rl.start.assign(static_cast<size_t>(n) + 1, 0);
  std::vector<int> last(n, -1);
  for (int c = 0; c < n; ++c) {
    for (int k = p[c]; k < p[c + 1]; ++k) {
      const int r = i[k];
      // A repeated row in one column is counted once (last[r] == c); with strictly_lower the
      // diagonal and anything above it are skipped.
      if ((strictly_lower && r <= c) || last[r] == c) continue;
      last[r] = c;
      ++rl.start[r + 1];
    }
  }
  for (int r = 0; r < n; ++r) rl.start[r + 1] += rl.start[r];
  rl.col.resize(rl.start[n]);
  rl.pos.resize(rl.start[n]);
  // next[r] is row r's fill position; because columns are visited in increasing order, each row's
  // list comes out sorted by column.
  std::vector<int> next(rl.start.begin(), rl.start.end() - 1);
  last.assign(n, -1);
  for (int c = 0; c < n; ++c) {
    for (int k = p[c]; k < p[c + 1]; ++k) {
      const int r = i[k];
      if ((strictly_lower && r <= c) || last[r] == c) continue;
      last[r] = c;
      rl.col[next[r]] = c;
      rl.pos[next[r]] = k;
      ++next[r];
    }
  }
  return rl;
}

}  // namespace chol
}  // namespace tessivorn
