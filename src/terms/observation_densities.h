// Observation densities: the log-likelihood contribution of one observation
// group from its linear predictors. Normalising terms that depend only on the
// data and the scale hyper-parameter are the parameter densities'.
#ifndef TESSIVORN_TERMS_OBSERVATION_DENSITIES_H
#define TESSIVORN_TERMS_OBSERVATION_DENSITIES_H

#include "terms/density_types.h"

AdVec poisson_obs(const AdVec& x, const density_data& data, const Config& config,
                  size_t group);
AdVec gaussian_obs(const AdVec& x, const density_data& data, const Config& config,
                   size_t group);
AdVec binomial_obs(const AdVec& x, const density_data& data, const Config& config,
                   size_t group);
AdVec nbinom_obs(const AdVec& x, const density_data& data, const Config& config,
                 size_t group);
AdVec dirichlet_multinomial(const AdVec& x, const density_data& data,
                            const Config& config, size_t group);
// Zero-inflated counts; units are strata of two rows (count, zero-inflation).
AdVec zi_poisson_obs(const AdVec& x, const density_data& data, const Config& config,
                     size_t group);
AdVec zi_nbinom_obs(const AdVec& x, const density_data& data, const Config& config,
                    size_t group);

#endif
