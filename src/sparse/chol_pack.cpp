// The pack's Cholesky pattern: its structural contract, and the numeric
// factor on it returned to R.
#include "sparse/chol_update.h"

#include "sparse/sparse_builders.h"
#include "sparse/factor_pattern.h"

#include <tessivorn/pack.h>

#include <algorithm>
#include <utility>

// Pairs the pack's fixed Cholesky pattern with the values passed in. L_x fills L1's pattern and
// Linv_x fills Linv's pattern. perm and perm_inv are copied without any index shift.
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
  // Linv is appended last, after L1, D, perm and perm_inv, and only when it is asked for. Callers
  // that never request it need not fill Linv_x.
  if (include_linv)
    out.push_back(csc_to_dgCMatrix(chol.Linv_p, chol.Linv_i, Linv_x, chol.n), "Linv");
  return out;
}

// An empty pattern (n == 0) is accepted without checks. Otherwise the array shapes are checked
// first, so the later loops that index L1_p, perm and Linv_i stay in range.
void validate_chol_pattern(const CholPattern& pattern) {
  using namespace tessivorn::chol;
  const int n = pattern.n;
  if (n == 0) return;
  check_csc_arrays("chol_inner_list$L1", pattern.L1_p, pattern.L1_i, -1, n, n);
  // An empty Linv_p marks a pattern without the inverse arrays. half_H_inv and H_inv are then not
  // checked at all.
  const bool wide = !pattern.Linv_p.empty();
  if (wide) {
    check_csc_arrays("chol_inner_list$Linv", pattern.Linv_p, pattern.Linv_i, -1, n, n);
    check_csc_arrays("chol_inner_list$half_H_inv", pattern.half_H_inv_p,
                     pattern.half_H_inv_i, -1, n, n);
    check_csc_arrays("chol_inner_list$H_inv", pattern.H_inv_p, pattern.H_inv_i, -1, n, n);
  }
  if (!is_permutation(pattern.perm, n) || pattern.perm_inv != inverse_permutation(pattern.perm))
    Rcpp::stop("chol_inner_list perm and perm_inv must be inverse permutations of "
               "0..(number of random effects - 1)");
  check_lower_pattern("chol_inner_list$L1", pattern.L1_p, pattern.L1_i, true);
  // A negative result means every column of L1 is closed under elimination; otherwise the first
  // offending column is reported.
  const int open = first_unclosed_column(pattern.L1_p, pattern.L1_i);
  if (open >= 0)
    Rcpp::stop("chol_inner_list$L1 is not closed under elimination (column %d)", open);
  // Linv_update solves its rows in stored order, so each Linv column must be strictly increasing.
  // For example, rows 2, 5, 5 stop at the second 5.
  for (int j = 0; wide && j < n; ++j)
    for (int k = pattern.Linv_p[j] + 1; k < pattern.Linv_p[j + 1]; ++k)
      if (pattern.Linv_i[k] <= pattern.Linv_i[k - 1])
        Rcpp::stop("chol_inner_list$Linv: row indices of column %d must be strictly "
                   "increasing",
                   j);
}

// All three inverse pointer arrays must have n + 1 entries; for n = 3, that is 4 each. An empty
// Linv_p gives false.
bool has_wide_patterns(const CholPattern& chol) {
  return chol.n > 0 && chol.Linv_p.size() == static_cast<size_t>(chol.n) + 1 &&
         chol.half_H_inv_p.size() == chol.Linv_p.size() &&
         chol.H_inv_p.size() == chol.Linv_p.size();
}

// Z_x holds one value per entry of L1's pattern, in the permuted order. The result is in the
// original order as an upper symmetric matrix.
Rcpp::S4 selected_inverse_upper(const CholPattern& chol, const std::vector<double>& Z_x) {
  const int n = chol.n;
  if (Z_x.size() != chol.L1_i.size() || chol.perm.size() != static_cast<size_t>(n))
    Rcpp::stop("selected inverse: values do not match the factor pattern");
  // Entry (a, b) of inv(P H P') is entry (perm[a], perm[b]) of inv(H); each is
  // moved to the upper triangle. Eigen's triplet assembly leaves every column
  // sorted by row (a linear bucket pass); no pair repeats, so nothing is summed.
  std::vector<Eigen::Triplet<double>> entries;
  entries.reserve(Z_x.size());
  for (int c = 0; c < n; ++c)
    for (int k = chol.L1_p[c]; k < chol.L1_p[c + 1]; ++k) {
      // With perm = [2, 0, 1], an entry at L1 row 2 of column 0 maps to a = 1, b = 2. It is stored
      // at (1, 2).
      const int a = chol.perm[chol.L1_i[k]], b = chol.perm[c];
      entries.emplace_back(std::min(a, b), std::max(a, b), Z_x[k]);
    }
  Eigen::SparseMatrix<double> upper(n, n);
  upper.setFromTriplets(entries.begin(), entries.end());
  // Compression lets outerIndexPtr hold exactly n + 1 pointers with no gaps. The three vectors
  // copied below are then plain compressed columns.
  upper.makeCompressed();
  const std::vector<int> p(upper.outerIndexPtr(), upper.outerIndexPtr() + n + 1);
  const std::vector<int> i(upper.innerIndexPtr(), upper.innerIndexPtr() + upper.nonZeros());
  const std::vector<double> x(upper.valuePtr(), upper.valuePtr() + upper.nonZeros());
  return csc_to_dsCMatrix_upper(p, i, x, n);
}
