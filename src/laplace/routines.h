// Entry points of laplace/ behind the package's .Call routines.
#ifndef TESSIVORN_LAPLACE_ROUTINES_H
#define TESSIVORN_LAPLACE_ROUTINES_H

#include <RcppEigen.h>

SEXP inner_opt(Rcpp::NumericVector parameters, Rcpp::NumericVector gamma,
               Rcpp::S4 pack, SEXP control, bool with_derivatives, bool verbose,
               bool full_output);
// The derivatives of inner_opt without the outer Hessian and dU, with the
// inner gradient and Hessian for the convergence check.
SEXP inner_opt_gradient(Rcpp::NumericVector parameters, Rcpp::NumericVector gamma,
                        Rcpp::S4 pack, SEXP control, bool verbose);
SEXP fun_obj_fdfh(Rcpp::NumericVector parameters, Rcpp::NumericVector gamma,
                  Rcpp::S4 pack, bool inner, bool verbose);

#endif
