// Entry points of trace/ behind the package's .Call routines.
#ifndef TESSIVORN_TRACE_ROUTINES_H
#define TESSIVORN_TRACE_ROUTINES_H

#include <RcppEigen.h>

// Both S4 arguments are matrix objects passed from R, and h is an Rcpp::Nullable, so the R caller
// may pass NULL for it.
SEXP trace_hinv_t(SEXP handle, Rcpp::NumericVector x, Rcpp::S4 LinvPt,
                  Rcpp::S4 LinvPtColumns, bool verbose,
                  Rcpp::Nullable<Rcpp::NumericVector> h);
SEXP profile_shard_trace3_times(SEXP handle, Rcpp::NumericVector x,
                                Rcpp::S4 LinvPt, Rcpp::S4 LinvPtColumns, int n_rep,
                                int n_warmup);

#endif
