// Random-effect densities: Gaussian random effects with precision
// exp(-2 L) times a diagonal (random_diagonal) or a sparse matrix Q
// (random_mult), the quadratic form recorded as one quadform atomic call.
// Without a theta_map column both use a unit standard deviation (L = 0).
#ifndef TESSIVORN_TERMS_RANDOM_DENSITIES_H
#define TESSIVORN_TERMS_RANDOM_DENSITIES_H

#include "terms/density_types.h"

AdVec random_diagonal(const AdVec& x, const density_data& data, const Config& config);
AdVec random_mult(const AdVec& x, const density_data& data, const Config& config);

#endif
