/*
 * Checks the arrays of a compressed-column matrix in a fixed order (Dim, then p, then the lengths
 * of i and x, then the row indices) and stops at the first failure; the two wrappers unpack a
 * DgCView or a CscPattern into this raw form.
 */
#include "sparse/csc_validation.h"

void check_csc_structure(const char* what, const int* dim, R_xlen_t dim_len,
                         const int* p, R_xlen_t p_len, const int* i, R_xlen_t i_len,
                         R_xlen_t x_len, bool check_rows) {
  if (dim_len != 2 || dim[0] < 0 || dim[1] < 0)
    Rcpp::stop("%s: Dim must hold two non-negative integers", what);
  const int nrow = dim[0];
  const int ncol = dim[1];
  // Adding one in R_xlen_t keeps ncol + 1 from overflowing int when ncol is the largest int.
  if (p_len != static_cast<R_xlen_t>(ncol) + 1)
    Rcpp::stop("%s: length(p) (%d) must be ncol + 1 (%d)", what,
               static_cast<long long>(p_len), static_cast<long long>(ncol) + 1);
  if (p[0] != 0) Rcpp::stop("%s: p[0] must be 0 (got %d)", what, p[0]);
  for (int j = 0; j < ncol; ++j) {
    if (p[j + 1] < p[j])
      Rcpp::stop("%s: p must be non-decreasing (p[%d] = %d, p[%d] = %d)", what, j,
                 p[j], j + 1, p[j + 1]);
  }
  // With p starting at 0, never decreasing and ending at length(i), every offset lies in [0,
  // length(i)], so a loop over p[j] .. p[j+1]-1 stays inside i.
  if (static_cast<R_xlen_t>(p[ncol]) != i_len)
    Rcpp::stop("%s: p[ncol] (%d) must equal length(i) (%d)", what, p[ncol],
               static_cast<long long>(i_len));
  if (x_len >= 0 && x_len != i_len)
    Rcpp::stop("%s: length(x) (%d) must equal length(i) (%d)", what,
               static_cast<long long>(x_len), static_cast<long long>(i_len));
  if (!check_rows) return;
  for (R_xlen_t k = 0; k < i_len; ++k) {
    if (i[k] < 0 || i[k] >= nrow)
      Rcpp::stop("%s: row index %d out of range [0, %d)", what, i[k], nrow);
  }
}

void check_csc_structure(const char* what, const DgCView& m, bool check_rows) {
  check_csc_structure(what, m.Dim.begin(), m.Dim.size(), m.p.begin(), m.p.size(),
                      m.i.begin(), m.i.size(), m.has_x ? m.x.size() : -1,
                      check_rows);
}

// The length of x_index is passed as x_len, so a CscPattern needs one x_index per row index and is
// never treated as having no values.
void check_csc_structure(const char* what, const CscPattern& m, bool check_rows) {
  check_csc_structure(what, m.dim.data(), static_cast<R_xlen_t>(m.dim.size()),
                      m.p.data(), static_cast<R_xlen_t>(m.p.size()), m.i.data(),
                      static_cast<R_xlen_t>(m.i.size()),
                      static_cast<R_xlen_t>(m.x_index.size()), check_rows);
}
