/*
 * Holds one fixed table of observation-density records, searched in table order either by name or
 * by function pointer, and each lookup returns the first match. The pointer lookup only recognises
 * functions listed in the table, so a wrapper around one of them finds no record. units_are_strata
 * turns a record's unit kind and the model's stratum count into the choice between per-stratum and
 * per-observation units.
 */
#include "taping/obs_density_table.h"

#include "terms/observation_densities.h"

namespace {

// Each record pairs a name with its function, the kind of units it evaluates and when the scale
// hyper-parameter joins a unit's clique.
const ObsDensity obs_densities[] = {
    {"poisson_obs", poisson_obs, ObsUnits::observations, ThetaUse::never},
    {"gaussian_obs", gaussian_obs, ObsUnits::observations, ThetaUse::always},
    {"nbinom_obs", nbinom_obs, ObsUnits::observations, ThetaUse::always},
    {"binomial_obs", binomial_obs, ObsUnits::observations, ThetaUse::never},
    {"dirichlet_multinomial", dirichlet_multinomial, ObsUnits::strata,
     ThetaUse::count_above_one},
    {"zi_poisson_obs", zi_poisson_obs, ObsUnits::strata, ThetaUse::never},
    {"zi_nbinom_obs", zi_nbinom_obs, ObsUnits::strata, ThetaUse::always},
    {"binomial_probit_obs", binomial_probit_obs, ObsUnits::rows_or_strata,
     ThetaUse::never},
    {"binomial_cloglog_obs", binomial_cloglog_obs, ObsUnits::rows_or_strata,
     ThetaUse::never},
    {"truncated_poisson_obs", truncated_poisson_obs, ObsUnits::rows_or_strata,
     ThetaUse::never},
    {"gamma_obs", gamma_obs, ObsUnits::rows_or_strata, ThetaUse::never},
    {"lognormal_obs", lognormal_obs, ObsUnits::rows_or_strata, ThetaUse::never},
    {"beta_obs", beta_obs, ObsUnits::rows_or_strata, ThetaUse::never},
    {"betabinomial_obs", betabinomial_obs, ObsUnits::rows_or_strata, ThetaUse::never},
    {"genpois_obs", genpois_obs, ObsUnits::rows_or_strata, ThetaUse::never},
    {"nbinom1_obs", nbinom1_obs, ObsUnits::rows_or_strata, ThetaUse::never},
    {"nbinom2_obs", nbinom2_obs, ObsUnits::rows_or_strata, ThetaUse::never},
    {"truncated_nbinom2_obs", truncated_nbinom2_obs, ObsUnits::rows_or_strata,
     ThetaUse::never},
    {"tweedie_obs", tweedie_obs, ObsUnits::rows_or_strata, ThetaUse::always},
    {"student_t_obs", student_t_obs, ObsUnits::rows_or_strata, ThetaUse::always},
};

}  // namespace

// A name that is not listed yields nullptr; callers such as the analytic pattern then return an
// empty pattern.
const ObsDensity* find_obs_density(const std::string& name) {
  for (const ObsDensity& d : obs_densities)
    if (name == d.name) return &d;
  return nullptr;
}

// Rcpp::stop throws, so control never falls off the end.
const ObsDensity& obs_density_by_name(const std::string& name) {
  if (const ObsDensity* d = find_obs_density(name)) return *d;
  Rcpp::stop("unknown observation density: %s", name.c_str());
}

// The builders use a nullptr result to skip predictor forms and to drop strata from the copied
// model.
const ObsDensity* obs_density_of(ObsDensityFn fn) {
  for (const ObsDensity& d : obs_densities)
    if (fn == d.fn) return &d;
  return nullptr;
}

// A rows_or_strata density uses strata only when there are any: with 3 strata it gives true, with
// 0 false. A strata density gives true even with 0 strata.
bool units_are_strata(const ObsDensity& density, size_t n_strata) {
  return density.units == ObsUnits::strata ||
         (density.units == ObsUnits::rows_or_strata && n_strata > 0);
}
