// Common includes for every translation unit of tessivorn and of packages that
// build shards against it. RcppEigen must come before Rcpp; CppAD after both.
#ifndef TESSIVORN_COMMON_H
#define TESSIVORN_COMMON_H

#include <RcppEigen.h>
#include <cppad/cppad.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// CppAD vector and sparsity types used throughout the tape record.
typedef CppAD::vector<size_t> AdSizeVec;
typedef CppAD::vector<double> AdDblVec;
typedef CppAD::sparse_rc<AdSizeVec> AdSparseRC;
typedef CppAD::sparse_rcv<AdSizeVec, AdDblVec> AdSparseRCV;
typedef CppAD::AD<double> AdDouble;
typedef CppAD::vector<AdDouble> AdVec;

// log(2 pi) / 2: the normalising constant of one standard normal variable.
constexpr double tessivorn_half_log_2pi = 0.9189385332046728;

#endif
