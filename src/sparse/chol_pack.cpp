// The pack's Cholesky pattern: its structural contract, and the numeric
// factor on it returned to R.
#include "sparse/chol_update.h"

#include "sparse/sparse_builders.h"
#include "sparse/factor_pattern.h"

#include <tessivorn/pack.h>

#include <algorithm>
#include <utility>

Rcpp::List chol_inner_numeric(const ad_pack& pack, const std::vector<double>& L_x,
                              const std::vector<double>& D,
                              const std::vector<double>& Linv_x, bool include_linv) {
  const CholPattern& chol = pack.chol;
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("L1") = csc_to_dtCMatrix_lower(chol.L1_p, chol.L1_i, L_x, chol.n),
      Rcpp::Named("D") = Rcpp::NumericVector(D.begin(), D.end()),
      Rcpp::Named("perm") = Rcpp::IntegerVector(chol.perm.begin(), chol.perm.end()),
      Rcpp::Named("perm_inv") =
          Rcpp::IntegerVector(chol.perm_inv.begin(), chol.perm_inv.end()));
  if (include_linv)
    out.push_back(csc_to_dgCMatrix(chol.Linv_p, chol.Linv_i, Linv_x, chol.n), "Linv");
  return out;
}

void validate_chol_pattern(const CholPattern& pattern) {
  using namespace tessivorn::chol;
  const int n = pattern.n;
  if (n == 0) return;
  check_csc_arrays("chol_inner_list$L1", pattern.L1_p, pattern.L1_i, -1, n, n);
  const bool wide = !pattern.Linv_p.empty();
  if (wide) {
    check_csc_arrays("chol_inner_list$Linv", pattern.Linv_p, pattern.Linv_i, -1, n, n);
    check_csc_arrays("chol_inner_list$half_H_inv", pattern.half_H_inv_p,
                     pattern.half_H_inv_i, -1, n, n);
    check_csc_arrays("chol_inner_list$H_inv", pattern.H_inv_p, pattern.H_inv_i, -1, n, n);
  }
  if (!is_permutation(pattern.perm, n) || pattern.perm_inv != inverse_permutation(pattern.perm))
    Rcpp::stop("chol_inner_list perm and perm_inv must be inverse permutations of "
               "0..Ngamma-1");
  check_lower_pattern("chol_inner_list$L1", pattern.L1_p, pattern.L1_i, true);
  const int open = first_unclosed_column(pattern.L1_p, pattern.L1_i);
  if (open >= 0)
    Rcpp::stop("chol_inner_list$L1 is not closed under elimination (column %d)", open);
  for (int j = 0; wide && j < n; ++j)
    for (int k = pattern.Linv_p[j] + 1; k < pattern.Linv_p[j + 1]; ++k)
      if (pattern.Linv_i[k] <= pattern.Linv_i[k - 1])
        Rcpp::stop("chol_inner_list$Linv: row indices of column %d must be strictly "
                   "increasing",
                   j);
}

bool has_wide_patterns(const CholPattern& chol) {
  return chol.n > 0 && chol.Linv_p.size() == static_cast<size_t>(chol.n) + 1 &&
         chol.half_H_inv_p.size() == chol.Linv_p.size() &&
         chol.H_inv_p.size() == chol.Linv_p.size();
}

Rcpp::S4 selected_inverse_upper(const CholPattern& chol, const std::vector<double>& Z_x) {
  const int n = chol.n;
  if (Z_x.size() != chol.L1_i.size() || chol.perm.size() != static_cast<size_t>(n))
    Rcpp::stop("selected inverse: values do not match the factor pattern");
  // Entry (a, b) of inv(P H P') is entry (perm[a], perm[b]) of inv(H); each is
  // moved to the upper triangle, bucketed by row and then, rows in order, by
  // column, so every column comes out sorted by row (linear time).
  const size_t nnz = Z_x.size();
  std::vector<int> row(nnz), col(nnz);
  std::vector<int> by_row_p(static_cast<size_t>(n) + 1, 0), p(static_cast<size_t>(n) + 1, 0);
  for (int c = 0; c < n; ++c)
    for (int k = chol.L1_p[c]; k < chol.L1_p[c + 1]; ++k) {
      const int a = chol.perm[chol.L1_i[k]], b = chol.perm[c];
      row[k] = std::min(a, b);
      col[k] = std::max(a, b);
      ++by_row_p[row[k] + 1];
      ++p[col[k] + 1];
    }
  for (int c = 0; c < n; ++c) {
    by_row_p[c + 1] += by_row_p[c];
    p[c + 1] += p[c];
  }
  std::vector<size_t> by_row(nnz);
  std::vector<int> fill(by_row_p.begin(), by_row_p.end() - 1);
  for (size_t k = 0; k < nnz; ++k) by_row[fill[row[k]]++] = k;
  fill.assign(p.begin(), p.end() - 1);
  std::vector<int> i(nnz);
  std::vector<double> x(nnz);
  for (size_t e = 0; e < nnz; ++e) {
    const size_t k = by_row[e];
    const int slot = fill[col[k]]++;
    i[slot] = row[k];
    x[slot] = Z_x[k];
  }
  return csc_to_dsCMatrix_upper(p, i, x, n);
}
