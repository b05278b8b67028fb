/*
 * Solves every column of B in place: gather the column through perm, forward solve with L's
 * strictly lower entries, divide by D, back solve with L', then scatter through perm.
 */
#include "sparse/ldl_solve.h"

#include "sparse/factor_pattern.h"

void ldl_solve_columns(const std::vector<int>& L_p, const std::vector<int>& L_i,
                       const std::vector<double>& L_x, const std::vector<double>& D,
                       const std::vector<int>& perm, Eigen::MatrixXd& B) {
  // n is taken from D, and every other size is checked against it before any index is used.
  const int n = static_cast<int>(D.size());
  if (L_p.size() != D.size() + 1 || L_x.size() != L_i.size() || perm.size() != D.size() ||
      B.rows() != n)
    Rcpp::stop("ldl_solve: factor, ordering and right-hand side sizes do not match");
  tessivorn::chol::check_csc_arrays("ldl_solve: L", L_p, L_i,
                                    static_cast<long long>(L_x.size()), n, n);
  if (!tessivorn::chol::is_permutation(perm, n))
    Rcpp::stop("ldl_solve: perm must be a permutation of 0..nrow-1");
  std::vector<double> y(static_cast<size_t>(n));
  for (Eigen::Index j = 0; j < B.cols(); ++j) {
    // y[a] = b[perm[a]] forms P b; the result is scattered back the same way, so B's rows stay in
    // H's order.
    for (int a = 0; a < n; ++a) y[a] = B(perm[a], j);
    // L y = P b, column by column; the unit diagonal is stored but not used.
    for (int c = 0; c < n; ++c) {
      const double yc = y[c];
      // A zero yc adds nothing to later rows, so its column is skipped.
      if (yc == 0.0) continue;
      for (int k = L_p[c]; k < L_p[c + 1]; ++k)
        if (L_i[k] > c) y[L_i[k]] -= L_x[k] * yc;
    }
    for (int c = 0; c < n; ++c) y[c] /= D[c];
    // L' z = y, from the last column back.
    for (int c = n - 1; c >= 0; --c) {
      double s = y[c];
      for (int k = L_p[c]; k < L_p[c + 1]; ++k)
        if (L_i[k] > c) s -= L_x[k] * y[L_i[k]];
      y[c] = s;
    }
    for (int a = 0; a < n; ++a) B(perm[a], j) = y[a];
  }
}
