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

// Densities with a dispersion row, an optional zero-inflation row and prior
// weights (predictor_units.h); the truncated ones are hurdle models with a
// zero-inflation row.
AdVec gamma_obs(const AdVec& x, const density_data& data, const Config& config,
                size_t group);
AdVec lognormal_obs(const AdVec& x, const density_data& data, const Config& config,
                    size_t group);
AdVec beta_obs(const AdVec& x, const density_data& data, const Config& config,
               size_t group);
AdVec betabinomial_obs(const AdVec& x, const density_data& data, const Config& config,
                       size_t group);
AdVec tweedie_obs(const AdVec& x, const density_data& data, const Config& config,
                  size_t group);
AdVec genpois_obs(const AdVec& x, const density_data& data, const Config& config,
                  size_t group);
AdVec nbinom1_obs(const AdVec& x, const density_data& data, const Config& config,
                  size_t group);
AdVec nbinom2_obs(const AdVec& x, const density_data& data, const Config& config,
                  size_t group);
AdVec truncated_nbinom2_obs(const AdVec& x, const density_data& data,
                            const Config& config, size_t group);
AdVec student_t_obs(const AdVec& x, const density_data& data, const Config& config,
                    size_t group);
// Without a dispersion: binomial with probit and cloglog links, truncated
// Poisson.
AdVec binomial_probit_obs(const AdVec& x, const density_data& data, const Config& config,
                          size_t group);
AdVec binomial_cloglog_obs(const AdVec& x, const density_data& data, const Config& config,
                           size_t group);
AdVec truncated_poisson_obs(const AdVec& x, const density_data& data,
                            const Config& config, size_t group);

#endif
