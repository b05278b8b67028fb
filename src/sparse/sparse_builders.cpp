// The arrays are copied as they are: callers own sorting and range of rows.
#include "sparse/sparse_builders.h"

#include <algorithm>
#include <numeric>

namespace {

// Checks lengths only: p must hold n + 1 offsets and i and x must match, so n = 3 needs p of
// length 4. Offset values, row ranges and order are left to the caller.
void check_square_csc(const char* who, const std::vector<int>& p,
                      const std::vector<int>& i, const std::vector<double>& x,
                      int n) {
  // The sign test comes first because with n = -1 the cast plus 1 wraps to 0, and an empty p would
  // pass the length test.
  if (n < 0 || p.size() != static_cast<size_t>(n) + 1)
    Rcpp::stop("%s: p length must be nrow + 1", who);
  if (i.size() != x.size()) Rcpp::stop("%s: i and x length must match", who);
}

// New object of `cls` with slots p, i, x and Dim = (n, n), in that order.
Rcpp::S4 square_csc_object(const char* cls, const std::vector<int>& p,
                           const std::vector<int>& i, const std::vector<double>& x,
                           int n) {
  Rcpp::S4 m(cls);
  m.slot("p") = Rcpp::IntegerVector(p.begin(), p.end());
  m.slot("i") = Rcpp::IntegerVector(i.begin(), i.end());
  m.slot("x") = Rcpp::NumericVector(x.begin(), x.end());
  m.slot("Dim") = Rcpp::IntegerVector::create(n, n);
  return m;
}

}  // namespace

Rcpp::S4 csc_to_dgCMatrix(const std::vector<int>& p, const std::vector<int>& i,
                          const std::vector<double>& x, int n) {
  check_square_csc("csc_to_dgCMatrix", p, i, x, n);
  return square_csc_object("dgCMatrix", p, i, x, n);
}

Rcpp::S4 csc_to_dtCMatrix_lower(const std::vector<int>& p, const std::vector<int>& i,
                                const std::vector<double>& x, int n) {
  check_square_csc("csc_to_dtCMatrix_lower", p, i, x, n);
  // For this class the Matrix package reads uplo "L" as entries stored on and below the diagonal,
  // and diag "N" as a diagonal held in x rather than taken as 1.
  Rcpp::S4 m = square_csc_object("dtCMatrix", p, i, x, n);
  m.slot("uplo") = "L";
  m.slot("diag") = "N";
  return m;
}

Rcpp::S4 csc_to_dsCMatrix_upper(const std::vector<int>& p, const std::vector<int>& i,
                                const std::vector<double>& x, int n) {
  check_square_csc("csc_to_dsCMatrix_upper", p, i, x, n);
  Rcpp::S4 m = square_csc_object("dsCMatrix", p, i, x, n);
  // uplo "U" makes the Matrix package read the stored entries as the upper triangle and supply the
  // lower one by symmetry.
  m.slot("uplo") = "U";
  return m;
}

CscArrays triplets_to_csc(const std::vector<int>& rows, const std::vector<int>& cols,
                          const std::vector<double>& values, int ncol) {
  if (rows.size() != cols.size() || rows.size() != values.size())
    Rcpp::stop("triplets_to_csc: triplet length mismatch");
  if (ncol < 0) Rcpp::stop("triplets_to_csc: negative column count");
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // Sorting a permutation of indices by (column, row) brings every copy of a cell together.
  // Stability keeps their input order, so repeated values are summed in the order given.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return cols[a] != cols[b] ? cols[a] < cols[b] : rows[a] < rows[b];
  });
  CscArrays m;
  m.p.assign(static_cast<size_t>(ncol) + 1, 0);
  // -1 never equals a checked column, so the first entry is always new.
  int prev_row = -1, prev_col = -1;
  for (size_t k : order) {
    if (cols[k] < 0 || cols[k] >= ncol)
      Rcpp::stop("triplets_to_csc: column %d outside 0..%d", cols[k], ncol - 1);
    // Copies of a cell are adjacent after the sort: triplets (1, 0, 2.0) and (1, 0, 3.0) become
    // one entry 5.0, counted once in p.
    if (rows[k] == prev_row && cols[k] == prev_col) {
      m.x.back() += values[k];
      continue;
    }
    m.i.push_back(rows[k]);
    m.x.push_back(values[k]);
    ++m.p[static_cast<size_t>(cols[k]) + 1];
    prev_row = rows[k];
    prev_col = cols[k];
  }
  // Counts sit one slot right of their column, so counts [0, 2, 0, 1] for three columns become
  // offsets [0, 2, 2, 3].
  for (int c = 0; c < ncol; ++c) m.p[c + 1] += m.p[c];
  return m;
}

Rcpp::S4 csc_to_dgCMatrix(const CscArrays& m, int nrow, int ncol) {
  // Only array lengths are compared with ncol; nrow is not checked against the row indices.
  if (m.p.size() != static_cast<size_t>(ncol) + 1 || m.i.size() != m.x.size())
    Rcpp::stop("csc_to_dgCMatrix: inconsistent compressed columns");
  Rcpp::S4 out("dgCMatrix");
  out.slot("i") = Rcpp::IntegerVector(m.i.begin(), m.i.end());
  out.slot("p") = Rcpp::IntegerVector(m.p.begin(), m.p.end());
  out.slot("x") = Rcpp::NumericVector(m.x.begin(), m.x.end());
  out.slot("Dim") = Rcpp::IntegerVector::create(nrow, ncol);
  return out;
}

Rcpp::S4 eigen_to_dgCMatrix(const Eigen::SparseMatrix<double>& m) {
  Rcpp::S4 out("dgCMatrix");
  // Any empty dimension, such as 3 x 0, returns a 0 x 0 matrix with p = {0}.
  if (m.rows() == 0 || m.cols() == 0) {
    out.slot("i") = Rcpp::IntegerVector(0);
    out.slot("p") = Rcpp::IntegerVector::create(0);
    out.slot("x") = Rcpp::NumericVector(0);
    out.slot("Dim") = Rcpp::IntegerVector::create(0, 0);
    return out;
  }
  Eigen::SparseMatrix<double> c;
  const Eigen::SparseMatrix<double>* src = &m;
  // An uncompressed Eigen matrix may leave free slots between columns, so its outer index does not
  // give contiguous offsets. A compressed copy is made instead, and the const input is left as it
  // is.
  if (!m.isCompressed()) {
    c = m;
    c.makeCompressed();
    src = &c;
  }
  const R_xlen_t nnz = src->nonZeros();
  const R_xlen_t ncol = src->cols();
  // Eigen's default sparse storage is column-major with int indices, the layout of dgCMatrix, so
  // the index and value arrays are copied as they stand.
  out.slot("i") = Rcpp::IntegerVector(src->innerIndexPtr(), src->innerIndexPtr() + nnz);
  out.slot("p") =
      Rcpp::IntegerVector(src->outerIndexPtr(), src->outerIndexPtr() + ncol + 1);
  out.slot("x") = Rcpp::NumericVector(src->valuePtr(), src->valuePtr() + nnz);
  out.slot("Dim") = Rcpp::IntegerVector::create(static_cast<int>(src->rows()),
                                                static_cast<int>(ncol));
  return out;
}
