// The point at which a term is recorded, and the recording itself.
#ifndef TESSIVORN_TAPING_TAPING_POINT_H
#define TESSIVORN_TAPING_TAPING_POINT_H

#include <tessivorn/common.h>
#include <tessivorn/tape_record.h>
#include "model/density_data.h"
#include "taping/recording_data.h"

// Rejects configured parameter vectors that do not match the model's maps.
inline void check_config_beta(const Config& config, const density_data& data) {
  if (config.beta.size() != data.n_beta)
    Rcpp::stop("length(config$beta) (%d) must match nrow(beta_map) (%d)",
               static_cast<int>(config.beta.size()), static_cast<int>(data.n_beta));
}
inline void check_config_gamma(const Config& config, const density_data& data) {
  if (config.gamma.size() != data.n_gamma)
    Rcpp::stop("length(config$gamma) (%d) must match nrow(gamma_map) (%d)",
               static_cast<int>(config.gamma.size()), static_cast<int>(data.n_gamma));
}
inline void check_config_theta(const Config& config, const density_data& data) {
  if (config.theta.size() != data.n_theta)
    Rcpp::stop("length(config$theta) (%d) must match nrow(theta_map) (%d)",
               static_cast<int>(config.theta.size()), static_cast<int>(data.n_theta));
}
inline void check_config_lengths(const Config& config, const density_data& data) {
  check_config_beta(config, data);
  check_config_gamma(config, data);
  check_config_theta(config, data);
}

// Restricts `d` to the domain of one tape (see density_data). CppAD cannot
// record a function of no variables, so a domain that comes out empty (a term
// that reads no parameter) takes global parameter 0 as a placeholder the term
// never reads.
inline void restrict_to_tape_domain(density_data& d, const Config& config,
                                    const std::string& name, size_t index) {
  d.apply_tape_domain(config, name, index);
  if (d.n_domain > 0) return;
  if (d.n_params == 0) Rcpp::stop("cannot tape a term of a model without parameters");
  d.n_domain = 1;
  d.local_to_global.assign(1, 0);
  auto relocate = [](const std::vector<size_t>& global, std::vector<size_t>& local) {
    for (size_t j = 0; j < local.size() && j < global.size(); ++j)
      local[j] = global[j] == 0 ? 0 : 1;
  };
  relocate(d.beta_global, d.beta_local);
  relocate(d.gamma_global, d.gamma_local);
  relocate(d.theta_global, d.theta_local);
  d.gamma_locals.clear();
  if (d.n_beta == 0 && d.n_gamma > 0) d.gamma_locals.push_back(0);
}

// Configured values of the domain's parameters, in domain order. The
// configured lengths must have been checked against the model.
inline AdDblVec taping_point(const density_data& d, const Config& config) {
  const size_t gamma_begin = d.n_beta;
  const size_t theta_begin = d.n_beta + d.n_gamma;
  AdDblVec x(d.n_domain);
  for (size_t k = 0; k < d.n_domain; ++k) {
    const size_t g = d.local_to_global[k];
    if (g < gamma_begin) x[k] = config.beta[g];
    else if (g < theta_begin) x[k] = config.gamma[g - gamma_begin];
    else x[k] = config.theta[g - theta_begin];
  }
  return x;
}

// Records `density(ax)` at x0 into the tape's function and optimises it; the
// function takes over the data its atomic calls read. A density that stops
// mid-recording would leave this thread's tape open and break every later
// build, so the recording is aborted before the error travels on.
template <class Density>
void record_density(const AdDblVec& x0, Density density, AdTape& tape) {
  if (x0.size() == 0) Rcpp::stop("cannot record a term without parameters");
  AdVec ax(x0.size());
  for (size_t k = 0; k < x0.size(); ++k) ax[k] = x0[k];
  RecordingData data;
  CppAD::Independent(ax);
  AdVec ay;
  try {
    ay = density(ax);
  } catch (...) {
    AdDouble::abort_recording();
    throw;
  }
  CppAD::ADFun<double, double> recorded(ax, ay);
  // Sums over observations become one cumulative-sum operation instead of a
  // variable per partial sum: the tape, its Taylor coefficients and every
  // sweep's partials shrink by about half for observation groups.
  recorded.optimize();
  tape.fun.swap(recorded);
  tape.atomic_data = data.take();
}

#endif
