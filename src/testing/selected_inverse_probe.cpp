/*
 * Test entries that factorise a precision matrix and compute its selected inverse by each
 * available route, returning every result so the tests can compare them. Inputs are validated
 * before any factorisation. A partition given by the caller is passed on with its column map
 * filled only where its bounds allow, so the supernodal routine's own checks are exercised.
 */
#include "testing/selected_inverse_probe.h"

#include "sparse/chol_update.h"
#include "sparse/factor_pattern.h"
#include "sparse/takahashi_davis.h"
#include "sparse/takahashi_supernodal.h"

#include <tessivorn/views.h>

#include <algorithm>
#include <cmath>

namespace {

// A partition as given, its column map filled only where the given first
// columns make sense: the routine under test must refuse the rest.
tessivorn::chol::SupernodePartition given_partition(const Rcpp::IntegerVector& first_col,
                                                    int n) {
  // Columns between consecutive first columns, clipped to 0..n-1, get that supernode and the rest
  // stay -1: first_col {0, 2, 5} with n = 5 gives of_col {0, 0, 1, 1, 1}, while {0, 3, 2} leaves
  // columns 3 and 4 at -1.
  tessivorn::chol::SupernodePartition part;
  part.first_col.assign(first_col.begin(), first_col.end());
  part.of_col.assign(n, -1);
  for (int s = 0; s + 1 < static_cast<int>(part.first_col.size()); ++s)
    for (int j = std::max(0, part.first_col[s]); j < std::min(n, part.first_col[s + 1]); ++j)
      part.of_col[j] = s;
  return part;
}

}  // namespace

Rcpp::List selected_inverse_probe(Rcpp::S4 Q, Rcpp::IntegerVector perm, Rcpp::S4 L1,
                                  int max_width, Rcpp::IntegerVector first_col) {
  using namespace tessivorn::chol;
  const CscMatrix q(Q), l1(L1);
  const std::vector<int> pv(perm.begin(), perm.end());
  const int n = q.nrow;
  // Shapes, array bounds, the permutation and L1's lower, closed pattern are all checked before
  // the factorisation reads any index.
  if (n < 1 || q.ncol != n || l1.nrow != n || l1.ncol != n)
    Rcpp::stop("selected_inverse probe: Q and L1 must be square of the same size");
  check_csc_arrays("selected_inverse probe: Q", q.p, q.i, static_cast<long long>(q.x.size()),
                   n, n);
  // Only L1's p and i are read, never its values, so no value count is given.
  check_csc_arrays("selected_inverse probe: L1", l1.p, l1.i, -1, n, n);
  if (!is_permutation(pv, n)) Rcpp::stop("selected_inverse probe: perm is not a permutation");
  check_lower_pattern("selected_inverse probe: L1", l1.p, l1.i, true);
  if (first_unclosed_column(l1.p, l1.i) >= 0)
    Rcpp::stop("selected_inverse probe: L1 is not closed under elimination");

  std::vector<double> L_x, D;
  // A non-finite return from the update is taken to mean Q is not positive definite.
  if (!std::isfinite(chol_update_csc<double>(q.p, q.i, q.x, pv, l1.p, l1.i, L_x, D)))
    Rcpp::stop("selected_inverse probe: Q is not positive definite");
  std::vector<double> by_columns, by_supernodes, chosen;
  takahashi_davis<double>(l1.p, l1.i, L_x, D, by_columns);
  // A non-empty first_col overrides max_width.
  const SupernodePartition part = first_col.size() > 0
                                       ? given_partition(first_col, n)
                                       : find_supernodes(l1.p, l1.i, max_width);
  takahashi_supernodal(l1.p, l1.i, L_x, D, part, by_supernodes);
  selected_inverse(l1.p, l1.i, L_x, D, chosen);
  std::vector<double> on_layout;
  // on_layout uses the supernodes of the factor's own block layout instead of part.
  selected_inverse(supernodal_layout(l1.p, l1.i), l1.p, l1.i, L_x, D, on_layout);
  return Rcpp::List::create(
      Rcpp::Named("columns") = Rcpp::wrap(by_columns),
      Rcpp::Named("supernodal") = Rcpp::wrap(by_supernodes),
      Rcpp::Named("auto") = Rcpp::wrap(chosen),
      Rcpp::Named("on_layout") = Rcpp::wrap(on_layout),
      Rcpp::Named("first_col") = Rcpp::wrap(part.first_col),
      Rcpp::Named("pays") = supernodal_inverse_pays(l1.p, part));
}

void selected_inverse_layout_probe(Rcpp::S4 L1, Rcpp::S4 layout_L1) {
  using namespace tessivorn::chol;
  const CscMatrix l1(L1), other(layout_L1);
  if (other.nrow < 1 || other.ncol != other.nrow)
    Rcpp::stop("selected_inverse probe: layout_L1 must be square");
  check_csc_arrays("selected_inverse probe: L1", l1.p, l1.i, -1, l1.nrow, l1.ncol);
  const SupernodalLayout layout = supernodal_layout(other.p, other.i);
  // A unit factor: zero off-diagonal values and D of ones. Only whether selected_inverse accepts a
  // layout built from another pattern matters, so Z_x is never returned.
  const std::vector<double> L_x(l1.i.size(), 0.0), D(other.nrow, 1.0);
  std::vector<double> Z_x;
  selected_inverse(layout, l1.p, l1.i, L_x, D, Z_x);
}
