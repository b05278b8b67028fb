// The observation densities by name: each one's function, what its units
// are, and when its scale hyper-parameter (first theta_map column) enters a
// unit. Builders, the analytic Hessian patterns and the tape domains read
// this one record instead of comparing names.
#ifndef TESSIVORN_TAPING_OBS_DENSITY_TABLE_H
#define TESSIVORN_TAPING_OBS_DENSITY_TABLE_H

#include <string>

#include "terms/density_types.h"

// observations: every observation is a unit, strata are ignored; strata:
// every stratum is a unit (and must exist); rows_or_strata: strata are
// units when the model has strata, observations otherwise.
enum class ObsUnits { observations, strata, rows_or_strata };

// Whether a unit's Hessian clique holds the hyper-parameter: Dirichlet-
// multinomial strata need it only when a count exceeds 1 (a count of 1 has
// no term in the overdispersion).
enum class ThetaUse { never, always, count_above_one };

struct ObsDensity {
  const char* name;
  ObsDensityFn fn;
  ObsUnits units;
  ThetaUse theta;
};

// The record of `name`, or nullptr for a name not listed.
const ObsDensity* find_obs_density(const std::string& name);
// The record of `name`; stops with "unknown observation density: %s".
const ObsDensity& obs_density_by_name(const std::string& name);
// The record of a density function, or nullptr for a function not listed.
const ObsDensity* obs_density_of(ObsDensityFn fn);
// Whether the units of `density` are strata for a model with n_strata strata.
bool units_are_strata(const ObsDensity& density, size_t n_strata);

#endif
