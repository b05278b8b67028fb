// Entry points of taping/ behind the package's .Call routines.
#ifndef TESSIVORN_TAPING_ROUTINES_H
#define TESSIVORN_TAPING_ROUTINES_H

#include <RcppEigen.h>
#include <string>

SEXP get_ad_pack_raw_obs(SEXP data, Rcpp::List config, std::string density);
// Looks the density up by name and stops on an unknown one.
SEXP get_ad_pack_raw_parameters(SEXP data, Rcpp::List config, std::string density);
// The random builders stop when precision is NULL and supply a precomputed Hessian pattern.
SEXP create_ad_shard_random_diagonal(SEXP data, Rcpp::List config);
SEXP create_ad_shard_random_mult(SEXP data, Rcpp::List config);
SEXP create_ad_shard_random_structured(SEXP data, Rcpp::List config);

#endif
