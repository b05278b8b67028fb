// Parameter densities: the normalising terms of the Gaussian, negative-
// binomial and Dirichlet-multinomial likelihoods, an exponential prior on
// a standard deviation, and one on a power of an exponentiated parameter. Each is recorded once over the tape domain "all".
#ifndef TESSIVORN_TERMS_PARAMETER_DENSITIES_H
#define TESSIVORN_TERMS_PARAMETER_DENSITIES_H

#include "terms/density_types.h"

AdVec gaussian_extra(const AdVec& x, const density_data& data, const Config& config);
AdVec nbinom_extra(const AdVec& x, const density_data& data, const Config& config);
AdVec dirichlet_multinomial_extra(const AdVec& x, const density_data& data,
                                  const Config& config);
AdVec exp_prior(const AdVec& x, const density_data& data, const Config& config);
AdVec exp_power_prior(const AdVec& x, const density_data& data, const Config& config);

#endif
