/*
 * Copies the two sparse inputs of the trace from R's S4 matrices into a TraceInputs and checks
 * them before any index is used. read_trace_inputs reads the p, i and Dim slots of both matrices
 * and, when asked, the x slot of LinvPt, then hands each matrix to check_csc_structure. Only
 * LinvPt then goes through check_trace_factor, which walks Li through Lp and so must come after
 * the structural check.
 */
#include "trace/trace_inputs.h"

#include "sparse/csc_validation.h"

#include <cmath>

namespace tessivorn_trace {

namespace {

// Copies the slot into a plain vector, so later checks and kernels do not hold R memory.
std::vector<int> int_slot(const Rcpp::S4& m, const char* name) {
  Rcpp::IntegerVector v = Rcpp::as<Rcpp::IntegerVector>(m.slot(name));
  return std::vector<int>(v.begin(), v.end());
}

// The trace merges each column's row indices with the shards' random
// effects in ascending order: unsorted or repeated rows would pair values
// with the wrong effects. A value that is not finite makes every trace NA.
void check_trace_factor(const TraceInputs& in) {
  // Each row index is compared with the one before it in the same column; the bounds of Lp were
  // checked by check_csc_structure first. A column with rows {2, 5, 5} stops at the repeated 5.
  for (size_t j = 0; j + 1 < in.Lp.size(); ++j)
    for (int k = in.Lp[j] + 1; k < in.Lp[j + 1]; ++k)
      if (in.Li[k] <= in.Li[k - 1])
        Rcpp::stop("LinvPt: the row indices of column %d must be strictly increasing (a valid \"dgCMatrix\")",
                   static_cast<int>(j) + 1);
  for (size_t k = 0; k < in.Lx.size(); ++k)
    if (!std::isfinite(in.Lx[k]))
      Rcpp::stop("LinvPt: value %d is not finite", static_cast<int>(k) + 1);
}

}  // namespace

TraceInputs read_trace_inputs(const Rcpp::S4& LinvPt, const Rcpp::S4& LinvPtColumns,
                              bool read_values) {
  TraceInputs in;
  in.Lp = int_slot(LinvPt, "p");
  in.Li = int_slot(LinvPt, "i");
  if (read_values) {
    Rcpp::NumericVector x = Rcpp::as<Rcpp::NumericVector>(LinvPt.slot("x"));
    in.Lx.assign(x.begin(), x.end());
  } else {
    // In pattern-only mode Lx gets one 1.0 per row index, so the value length still matches Li for
    // the structural check.
    in.Lx.assign(in.Li.size(), 1.0);
  }
  const std::vector<int> dim = int_slot(LinvPt, "Dim");
  check_csc_structure("LinvPt", dim.data(), static_cast<R_xlen_t>(dim.size()),
                      in.Lp.data(), static_cast<R_xlen_t>(in.Lp.size()), in.Li.data(),
                      static_cast<R_xlen_t>(in.Li.size()),
                      static_cast<R_xlen_t>(in.Lx.size()), true);
  in.ncol = static_cast<size_t>(dim[1]);
  check_trace_factor(in);

  in.col_p = int_slot(LinvPtColumns, "p");
  in.col_i = int_slot(LinvPtColumns, "i");
  const std::vector<int> col_dim = int_slot(LinvPtColumns, "Dim");
  check_csc_structure("LinvPtColumns", col_dim.data(),
                      static_cast<R_xlen_t>(col_dim.size()), in.col_p.data(),
                      static_cast<R_xlen_t>(in.col_p.size()), in.col_i.data(),
                      static_cast<R_xlen_t>(in.col_i.size()), -1, true);
  return in;
}

}  // namespace tessivorn_trace
