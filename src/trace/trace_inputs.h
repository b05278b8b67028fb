// The inverse-factor inputs of the trace routines, copied from R's sparse
// matrices after structural checks, so that no index taken from R drives a
// read past the end of an array.
#ifndef TESSIVORN_TRACE_TRACE_INPUTS_H
#define TESSIVORN_TRACE_TRACE_INPUTS_H

#include <RcppEigen.h>
#include <vector>

namespace tessivorn_trace {

// LinvPt (S, H^{-1} = S S^T; rows are gamma indices) and LinvPtColumns
// (column s lists the columns of S that shard s needs).
struct TraceInputs {
  std::vector<int> Lp, Li;
  std::vector<double> Lx;
  size_t ncol = 0;
  std::vector<int> col_p, col_i;
};

// Reads slots p, i, Dim of both matrices and, when read_values is set, x of
// LinvPt; otherwise every value of S is 1.0 (only the pattern is used).
TraceInputs read_trace_inputs(const Rcpp::S4& LinvPt, const Rcpp::S4& LinvPtColumns,
                              bool read_values);

// The kernel treats a null array as a caller error, while an empty vector may
// have no storage: hand it a valid address that is never read (length 0).
template <class T>
const T* nonnull_data(const std::vector<T>& v) {
  static const T unused{};
  return v.empty() ? &unused : v.data();
}

}  // namespace tessivorn_trace

#endif
