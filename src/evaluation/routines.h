// Entry points of evaluation/ behind the package's .Call routines.
#ifndef TESSIVORN_EVALUATION_ROUTINES_H
#define TESSIVORN_EVALUATION_ROUTINES_H

#include <RcppEigen.h>

// Returns the joint log density at x, negated when `negate` is true; `shards` may be NULL.
double joint_log_dens(SEXP handle, Rcpp::NumericVector x,
                      Rcpp::Nullable<Rcpp::IntegerVector> shards, bool negate);
SEXP grad(SEXP handle, Rcpp::NumericVector x,
          Rcpp::Nullable<Rcpp::IntegerVector> shards, bool inner, bool negate);
SEXP hessian(SEXP handle, Rcpp::NumericVector x,
             Rcpp::Nullable<Rcpp::IntegerVector> shards, bool inner, bool verbose,
             bool negate);
// Returns a dgCMatrix with one column per selected unit (every unit when `units` is empty). Its
// rows are the gamma block when `inner` is true, else every parameter.
SEXP grad_obs_units_cpp(SEXP model, Rcpp::NumericVector x, Rcpp::List config,
                        Rcpp::IntegerVector units, int batch_size, bool inner,
                        bool negate);

#endif
