// .Call wrapper of the structured random-effect builder.
#include "terms/random_structured.h"

extern "C" SEXP _tessivorn_create_ad_shard_random_structured(SEXP data, SEXP config) {
  BEGIN_RCPP
  return create_ad_shard_random_structured(data, Rcpp::List(config));
  END_RCPP
}
