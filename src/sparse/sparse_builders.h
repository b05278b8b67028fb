// Builders of Matrix-package objects from the library's compressed-column
// arrays (0-based, symmetric matrices passed by one triangle).
#ifndef TESSIVORN_SPARSE_SPARSE_BUILDERS_H
#define TESSIVORN_SPARSE_SPARSE_BUILDERS_H

#include <RcppEigen.h>
#include <vector>

// n x n "dgCMatrix".
Rcpp::S4 csc_to_dgCMatrix(const std::vector<int>& p, const std::vector<int>& i,
                          const std::vector<double>& x, int n);
// n x n lower-triangular "dtCMatrix" (uplo "L", diag "N").
Rcpp::S4 csc_to_dtCMatrix_lower(const std::vector<int>& p, const std::vector<int>& i,
                                const std::vector<double>& x, int n);
// n x n symmetric "dsCMatrix" stored by its upper triangle.
Rcpp::S4 csc_to_dsCMatrix_upper(const std::vector<int>& p, const std::vector<int>& i,
                                const std::vector<double>& x, int n);
// Compressed columns of a matrix with ncol columns from triplets (0-based),
// sorted by column, then row; the values of a repeated cell are summed, so a
// NaN or infinite term stays in its cell.
struct CscArrays {
  std::vector<int> p, i;
  std::vector<double> x;
};
CscArrays triplets_to_csc(const std::vector<int>& rows, const std::vector<int>& cols,
                          const std::vector<double>& values, int ncol);
// nrow x ncol "dgCMatrix" from compressed columns.
Rcpp::S4 csc_to_dgCMatrix(const CscArrays& m, int nrow, int ncol);

// "dgCMatrix" copy of an Eigen matrix; an empty dimension gives a 0 x 0 matrix.
Rcpp::S4 eigen_to_dgCMatrix(const Eigen::SparseMatrix<double>& m);

#endif
