// Builders of the one-tape packs for the parameter densities and for the
// random-effect densities.
#ifndef TESSIVORN_TAPING_PARAM_RANDOM_BUILDERS_H
#define TESSIVORN_TAPING_PARAM_RANDOM_BUILDERS_H

#include <tessivorn/pack.h>
#include "model/density_data.h"
#include "terms/parameter_densities.h"
#include "terms/random_densities.h"

// Records `density` over the domain "all" and calibrates the tape; a pattern
// with entries is used as the Hessian pattern, else it is discovered (or
// skipped when config$hessian_sparsity is FALSE).
AdTape build_ad_fun_parameters(const density_data& data, const Rcpp::List& config,
                               DensityFn density, const AdSparseRC& pattern);
// As build_ad_fun_parameters, after checking the random-effect precision.
AdTape build_ad_fun_random(const density_data& data, const Rcpp::List& config,
                           DensityFn density, const AdSparseRC& pattern);
ad_pack* get_ad_pack_raw_parameters_h(SEXP object, const Rcpp::List& config,
                                      const std::string& name);

#endif
