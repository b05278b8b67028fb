// density_data: one model term's data read from an R object of class
// "density_data", with the index maps between design columns and the global
// parameter vector (beta, gamma, theta), restricted to one tape's domain.
#ifndef TESSIVORN_MODEL_DENSITY_DATA_H
#define TESSIVORN_MODEL_DENSITY_DATA_H

#include <tessivorn/views.h>
#include "config.h"

// An observation of density_data::eta_slot without a variable of its own.
constexpr size_t no_eta_slot = static_cast<size_t>(-1);

struct density_data {
  DgCView beta_map, gamma_map, theta_map, ATp, XTp, elgm_matrix;
  NumVecView y, weights;
  Rcpp::RObject precision;
  std::string density;
  size_t n_beta = 0, n_gamma = 0, n_theta = 0;
  size_t n_params = 0;
  std::vector<size_t> beta_global, gamma_global, theta_global;
  std::vector<size_t> beta_local, gamma_local, theta_local;
  size_t n_domain = 0;
  std::vector<size_t> local_to_global;
  std::vector<int> gamma_locals;
  // When not empty, observation i's linear predictor is the tape variable at
  // position eta_slot[i] instead of its design row, unless that is
  // no_eta_slot (the predictor forms of observation groups are recorded
  // that way).
  std::vector<size_t> eta_slot;
  CscMatrix mult_precision_cache;
  bool mult_precision_cached = false;

  explicit density_data(SEXP object);
  density_data(const density_data&) = default;
  density_data& operator=(const density_data&) = default;

  void apply_tape_domain(const Config& config, const std::string& name, size_t index);
  DgCView mult_precision_Q() const;
  void cache_mult_precision_csc();
  const CscMatrix& mult_precision_csc() const;
  std::vector<size_t> all_gamma_global_indices() const;

  // Number of strata (columns of elgm_matrix); 0 means no strata.
  size_t n_strata() const { return static_cast<size_t>(elgm_matrix.ncol()); }
};

namespace tessivorn_detail {
std::vector<size_t> build_map_global_lookup(const DgCView& map, size_t offset,
                                            size_t missing, const std::string& name,
                                            bool require_nonempty);
void mark_obs_active(std::vector<unsigned char>& active, const density_data& data,
                     const Config& config, size_t index);
void mark_design_active_for_obs(std::vector<unsigned char>& active,
                                const density_data& data, size_t obs);
}  // namespace tessivorn_detail

#endif
