// Observation packs: the observation term split into groups, one tape (and
// later one shard) per group, each over the parameters its group uses.
#ifndef TESSIVORN_TAPING_OBS_BUILDER_H
#define TESSIVORN_TAPING_OBS_BUILDER_H

#include <tessivorn/pack.h>
#include "model/density_data.h"
#include "terms/observation_densities.h"

// A new pack with one shard per observation group of `model`.
ad_pack* get_ad_pack_raw_obs_h(SEXP model, const Rcpp::List& config,
                               const std::string& density);
// The calibrated tapes of all groups, in group order.
std::vector<AdTape> build_ad_fun_obs(const density_data& data,
                                     const Rcpp::List& config, ObsDensityFn obs_fn);

#endif
