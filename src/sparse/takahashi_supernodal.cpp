// Supernodal selected inversion. For a supernode J (columns f .. l-1) with the
// rows R under it, L_JJ its unit lower diagonal block and U = L_RJ inv(L_JJ),
// Z = inv(L D L') satisfies, once Z_RR is known from later supernodes,
//   Z_RJ = -Z_RR U,   Z_JJ = inv(L_JJ)' inv(D_J) inv(L_JJ) - U' Z_RJ,
// so supernodes are finished last to first. The rows R form a clique of the
// filled graph: every entry of Z_RR lies on the factor's pattern.
#include "sparse/takahashi_supernodal.h"

#include "sparse/dense_inverse.h"
#include "sparse/factor_pattern.h"
#include "sparse/takahashi_davis.h"

#include <RcppEigen.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tessivorn {
namespace chol {

namespace {

// Below this width a supernode's dense products cost about what the
// entry-by-entry recurrence costs on the same columns.
constexpr int kWideSupernode = 4;
// Share of the factor's entries that must lie in wide supernodes.
constexpr double kWideShare = 0.5;

void fail(const char* what) {
  throw std::invalid_argument(std::string("takahashi_supernodal: ") + what);
}

// Everything the block reads below rely on: well-formed columns, and
// supernodes whose columns are the trailing parts of their first column,
// which starts with the supernode's own columns in order.
void check_column_pointers(const std::vector<int>& L_p, const std::vector<int>& L_i) {
  if (L_p.size() < 2) fail("L has no columns");
  const int n = static_cast<int>(L_p.size()) - 1;
  if (L_p[0] != 0 || static_cast<size_t>(L_p[n]) != L_i.size())
    fail("L column pointers are malformed");
  for (int j = 0; j < n; ++j)
    if (L_p[j + 1] < L_p[j]) fail("L column pointers are malformed");
}

void check_input(const std::vector<int>& L_p, const std::vector<int>& L_i,
                 const std::vector<double>& L_x, const std::vector<double>& D,
                 const SupernodePartition& part) {
  check_column_pointers(L_p, L_i);
  const int n = static_cast<int>(L_p.size()) - 1;
  if (D.size() != static_cast<size_t>(n)) fail("D length must equal nrow(L)");
  if (L_x.size() != L_i.size()) fail("Lx and Li lengths differ");
  const std::vector<int>& first = part.first_col;
  if (first.size() < 2 || first.front() != 0 || first.back() != n ||
      part.of_col.size() != static_cast<size_t>(n))
    fail("supernodes do not partition the columns of L");
  for (int s = 0; s + 1 < static_cast<int>(first.size()); ++s) {
    const int f = first[s], l = first[s + 1], w = l - f;
    if (w <= 0) fail("supernodes do not partition the columns of L");
    const int head = L_p[f], len = L_p[f + 1] - head;
    if (len < w) fail("a supernode's first column is shorter than the supernode");
    for (int q = 0; q < len; ++q) {
      const int r = L_i[head + q];
      if (r < 0 || r >= n) fail("L row index out of range");
      if (q < w ? r != f + q : r <= L_i[head + q - 1])
        fail("supernode rows must start at its columns and increase strictly");
    }
    for (int t = 0; t < w; ++t) {
      if (part.of_col[f + t] != s) fail("supernodes do not partition the columns of L");
      if (L_p[f + t + 1] - L_p[f + t] != len - t ||
          !std::equal(L_i.begin() + L_p[f + t], L_i.begin() + L_p[f + t + 1],
                      L_i.begin() + head + t))
        fail("a supernode's columns do not share their rows");
    }
  }
}

// Dense blocks of one supernode, sized once for the largest.
struct BlockWork {
  Eigen::MatrixXd diag_inv;  // W = inv(L_JJ), w x w
  Eigen::MatrixXd below;     // L_RJ, then U = L_RJ inv(L_JJ), m x w
  Eigen::MatrixXd z_rr;      // Z_RR (lower triangle), m x m
  Eigen::MatrixXd z_rj;      // Z_RJ, m x w
  Eigen::MatrixXd z_jj;      // Z_JJ, w x w
  Eigen::VectorXd inv_d;     // inv(D_J), w
  std::vector<int> at;       // position of each row of R in a later structure

  BlockWork(int max_width, int max_below)
      : diag_inv(max_width, max_width), below(max_below, max_width),
        z_rr(max_below, max_below), z_rj(max_below, max_width),
        z_jj(max_width, max_width), inv_d(max_width), at(max_below) {}
};

// Row structures of the supernodes, each its own columns first: those of s
// start at rows + begin[s]. Read from the factor's first columns, or from a
// block layout whose rows were checked when it was built.
struct SupernodeRows {
  const int* rows;
  const int* begin;
  const int* of(int s) const { return rows + begin[s]; }
};

// Z_RR (lower triangle) from the finished columns of R. The rows of R that
// are columns of one later supernode K share K's structure: their positions
// in it are found once per K by a merge of the two sorted lists.
void gather_z_rr(const std::vector<int>& L_p, const SupernodePartition& part,
                 const SupernodeRows& structure, const int* rows, int m,
                 const std::vector<double>& Z_x, BlockWork& work) {
  auto z_rr = work.z_rr.topLeftCorner(m, m);
  for (int b0 = 0; b0 < m;) {
    const int k = part.of_col[rows[b0]];
    const int fk = part.first_col[k], lk = part.first_col[k + 1];
    int b1 = b0;
    while (b1 < m && rows[b1] < lk) ++b1;
    const int* rows_k = structure.of(k);
    const int len = L_p[fk + 1] - L_p[fk];
    int q = rows[b0] - fk;
    for (int a = b0; a < m; ++a) {
      while (q < len && rows_k[q] < rows[a]) ++q;
      if (q == len || rows_k[q] != rows[a]) fail("L is not closed under elimination");
      work.at[a] = q;
    }
    for (int b = b0; b < b1; ++b) {
      const int c = rows[b], t = c - fk;
      const int base = L_p[c] - t;
      for (int a = b; a < m; ++a) z_rr(a, b) = Z_x[base + work.at[a]];
    }
    b0 = b1;
  }
}

void invert_supernode(const std::vector<int>& L_p, const std::vector<double>& L_x,
                      const std::vector<double>& D, const SupernodePartition& part,
                      const SupernodeRows& structure, int s, BlockWork& work,
                      std::vector<double>& Z_x) {
  const int f = part.first_col[s], w = part.first_col[s + 1] - f;
  const int m = L_p[f + 1] - L_p[f] - w;
  const int* rows = structure.of(s) + w;

  auto diag_inv = work.diag_inv.topLeftCorner(w, w);
  auto u = work.below.topLeftCorner(m, w);
  for (int t = 0; t < w; ++t) {
    const double* col = L_x.data() + L_p[f + t];
    for (int q = t + 1; q < w; ++q) diag_inv(q, t) = col[q - t];
    for (int a = 0; a < m; ++a) u(a, t) = col[w - t + a];
  }
  // diag_inv holds L_JJ until it is replaced by its inverse W.
  invert_unit_lower(diag_inv);
  if (m > 0) u = u * diag_inv.triangularView<Eigen::UnitLower>();
  auto inv_d = work.inv_d.head(w);
  for (int t = 0; t < w; ++t) inv_d[t] = 1.0 / D[f + t];

  // Lower triangles only: Z_JJ is symmetric and only its lower part is kept.
  auto z_rj = work.z_rj.topLeftCorner(m, w);
  auto z_jj = work.z_jj.topLeftCorner(w, w);
  lower_scaled_gram(diag_inv, inv_d, z_jj);
  if (m > 0) {
    gather_z_rr(L_p, part, structure, rows, m, Z_x, work);
    z_rj.noalias() = work.z_rr.topLeftCorner(m, m).selfadjointView<Eigen::Lower>() * u;
    z_rj = -z_rj;
    z_jj.triangularView<Eigen::Lower>() -= u.transpose() * z_rj;
  }

  for (int t = 0; t < w; ++t) {
    double* col = Z_x.data() + L_p[f + t];
    for (int q = t; q < w; ++q) col[q - t] = z_jj(q, t);
    for (int a = 0; a < m; ++a) col[w - t + a] = z_rj(a, t);
  }
}

// The inverse supernode by supernode, last to first, on input already checked.
void invert_supernodes(const std::vector<int>& L_p, const std::vector<double>& L_x,
                       const std::vector<double>& D, const SupernodePartition& part,
                       const SupernodeRows& structure, std::vector<double>& Z_x) {
  int max_width = 0, max_below = 0;
  for (int s = 0; s < part.count(); ++s) {
    const int f = part.first_col[s], w = part.first_col[s + 1] - f;
    max_width = std::max(max_width, w);
    max_below = std::max(max_below, L_p[f + 1] - L_p[f] - w);
  }
  BlockWork work(max_width, max_below);
  Z_x.assign(L_x.size(), 0.0);
  for (int s = part.count() - 1; s >= 0; --s)
    invert_supernode(L_p, L_x, D, part, structure, s, work, Z_x);
}

}  // namespace

void takahashi_supernodal(const std::vector<int>& L_p, const std::vector<int>& L_i,
                          const std::vector<double>& L_x, const std::vector<double>& D,
                          const SupernodePartition& part, std::vector<double>& Z_x) {
  check_input(L_p, L_i, L_x, D, part);
  std::vector<int> begin(part.count());
  for (int s = 0; s < part.count(); ++s) begin[s] = L_p[part.first_col[s]];
  invert_supernodes(L_p, L_x, D, part, SupernodeRows{L_i.data(), begin.data()}, Z_x);
}

bool supernodal_inverse_pays(const std::vector<int>& L_p, const SupernodePartition& part) {
  if (L_p.size() < 2 || L_p.back() == 0) return false;
  long long wide = 0;
  for (int s = 0; s < part.count(); ++s) {
    const int f = part.first_col[s], l = part.first_col[s + 1];
    if (l - f >= kWideSupernode) wide += L_p[l] - L_p[f];
  }
  return static_cast<double>(wide) >= kWideShare * static_cast<double>(L_p.back());
}

void selected_inverse(const std::vector<int>& L_p, const std::vector<int>& L_i,
                      const std::vector<double>& L_x, const std::vector<double>& D,
                      std::vector<double>& Z_x, SelectedInverseMethod method) {
  if (method == SelectedInverseMethod::supernodal ||
      (method == SelectedInverseMethod::automatic && starts_at_diagonals(L_p, L_i))) {
    // find_supernodes walks the columns before the full check.
    check_column_pointers(L_p, L_i);
    const SupernodePartition part = find_supernodes(L_p, L_i);
    if (method == SelectedInverseMethod::supernodal || supernodal_inverse_pays(L_p, part)) {
      takahashi_supernodal(L_p, L_i, L_x, D, part, Z_x);
      return;
    }
  }
  takahashi_davis<double>(L_p, L_i, L_x, D, Z_x);
}

void selected_inverse(const SupernodalLayout& layout, const std::vector<int>& L_p,
                      const std::vector<int>& L_i, const std::vector<double>& L_x,
                      const std::vector<double>& D, std::vector<double>& Z_x,
                      SelectedInverseMethod method) {
  if (!layout_fits(layout, L_p) || layout.n == 0)
    fail("the supernode layout was built for another pattern");
  if (D.size() != static_cast<size_t>(layout.n)) fail("D length must equal nrow(L)");
  if (L_p[0] != 0 || static_cast<size_t>(L_p.back()) != L_i.size())
    fail("L column pointers are malformed");
  if (L_x.size() != L_i.size()) fail("Lx and Li lengths differ");
  if (method == SelectedInverseMethod::supernodal ||
      (method == SelectedInverseMethod::automatic &&
       supernodal_inverse_pays(L_p, layout.supernodes))) {
    invert_supernodes(L_p, L_x, D, layout.supernodes,
                      SupernodeRows{layout.rows.data(), layout.row_start.data()}, Z_x);
    return;
  }
  takahashi_davis<double>(L_p, L_i, L_x, D, Z_x);
}

}  // namespace chol
}  // namespace tessivorn
