// Entry points of sparse/ behind the package's .Call routines.
#ifndef TESSIVORN_SPARSE_ROUTINES_H
#define TESSIVORN_SPARSE_ROUTINES_H

#include <RcppEigen.h>

SEXP takahashi_davis_matrix(Rcpp::S4 Q, Rcpp::IntegerVector perm, Rcpp::S4 L1);
Rcpp::List symbolic_factor_pattern(Rcpp::IntegerVector p, Rcpp::IntegerVector i,
                                   Rcpp::IntegerVector perm);

#endif
