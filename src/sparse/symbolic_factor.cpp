// Symbolic Cholesky factorisation: elimination tree by path compression, then
// each row of L as the reach of the row's entries in that tree. Both passes
// cost O(nnz(L)); rows come out ascending because rows are visited in order.
#include "sparse/symbolic_factor.h"

#include <Rcpp.h>

#include <algorithm>
#include <climits>

#include "sparse/factor_pattern.h"

namespace tessivorn {
namespace chol {
namespace {

constexpr int kNone = -1;

// Strict upper triangle of P A P' in compressed columns (rows unsorted).
void permuted_upper(int n, const std::vector<int>& A_p, const std::vector<int>& A_i,
                    const std::vector<int>& pinv, std::vector<int>& C_p,
                    std::vector<int>& C_i) {
  C_p.assign(n + 1, 0);
  for (int j = 0; j < n; ++j)
    for (int k = A_p[j]; k < A_p[j + 1]; ++k) {
      const int a = pinv[A_i[k]], b = pinv[j];
      if (a != b) ++C_p[std::max(a, b) + 1];
    }
  for (int c = 0; c < n; ++c) C_p[c + 1] += C_p[c];
  C_i.resize(C_p[n]);
  std::vector<int> next(C_p.begin(), C_p.end() - 1);
  for (int j = 0; j < n; ++j)
    for (int k = A_p[j]; k < A_p[j + 1]; ++k) {
      const int a = pinv[A_i[k]], b = pinv[j];
      if (a != b) C_i[next[std::max(a, b)]++] = std::min(a, b);
    }
}

std::vector<int> elimination_tree(int n, const std::vector<int>& C_p,
                                  const std::vector<int>& C_i) {
  std::vector<int> parent(n, kNone), ancestor(n, kNone);
  for (int k = 0; k < n; ++k) {
    for (int q = C_p[k]; q < C_p[k + 1]; ++q) {
      for (int r = C_i[q]; r != kNone && r < k;) {
        const int up = ancestor[r];
        ancestor[r] = k;
        if (up == kNone) parent[r] = k;
        r = up;
      }
    }
  }
  return parent;
}

// Calls visit(column) for every off-diagonal entry L(k, column), k ascending.
template <class Visit>
void for_each_row_entry(int n, const std::vector<int>& C_p, const std::vector<int>& C_i,
                        const std::vector<int>& parent, Visit visit) {
  std::vector<int> mark(n, kNone);
  for (int k = 0; k < n; ++k) {
    mark[k] = k;
    for (int q = C_p[k]; q < C_p[k + 1]; ++q)
      for (int j = C_i[q]; j != kNone && mark[j] != k; j = parent[j]) {
        mark[j] = k;
        visit(j, k);
      }
  }
}

}  // namespace

FactorPattern symbolic_factor_pattern(int n, const std::vector<int>& A_p,
                                      const std::vector<int>& A_i,
                                      const std::vector<int>& perm) {
  const std::vector<int> pinv = inverse_permutation(perm);
  std::vector<int> C_p, C_i;
  permuted_upper(n, A_p, A_i, pinv, C_p, C_i);
  const std::vector<int> parent = elimination_tree(n, C_p, C_i);

  std::vector<long long> count(n, 1);  // the diagonal
  for_each_row_entry(n, C_p, C_i, parent, [&](int j, int) { ++count[j]; });
  FactorPattern L;
  L.p.assign(n + 1, 0);
  long long total = 0;
  for (int j = 0; j < n; ++j) {
    total += count[j];
    if (total > INT_MAX)
      Rcpp::stop("the Cholesky factor would have more than %d entries", INT_MAX);
    L.p[j + 1] = static_cast<int>(total);
  }
  L.i.resize(static_cast<size_t>(total));
  std::vector<int> next(L.p.begin(), L.p.end() - 1);
  for (int j = 0; j < n; ++j) L.i[next[j]++] = j;
  for_each_row_entry(n, C_p, C_i, parent, [&](int j, int k) { L.i[next[j]++] = k; });
  return L;
}

}  // namespace chol
}  // namespace tessivorn

// R's view: the pattern (p, i) of an n x n matrix holding at least one
// triangle of a symmetric pattern, and a 0-based ordering.
Rcpp::List symbolic_factor_pattern(Rcpp::IntegerVector p, Rcpp::IntegerVector i,
                                   Rcpp::IntegerVector perm) {
  using namespace tessivorn::chol;
  const std::vector<int> pv(p.begin(), p.end()), iv(i.begin(), i.end());
  const std::vector<int> order(perm.begin(), perm.end());
  if (pv.empty()) Rcpp::stop("the pattern needs at least one column offset");
  const int n = static_cast<int>(pv.size()) - 1;
  check_csc_arrays("symbolic factor: pattern", pv, iv, -1, n, n);
  if (!is_permutation(order, n))
    Rcpp::stop("symbolic factor: the ordering must be a permutation of 0..%d", n - 1);
  FactorPattern L = tessivorn::chol::symbolic_factor_pattern(n, pv, iv, order);
  return Rcpp::List::create(Rcpp::Named("p") = Rcpp::wrap(L.p),
                            Rcpp::Named("i") = Rcpp::wrap(L.i));
}
