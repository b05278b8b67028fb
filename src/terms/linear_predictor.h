// Linear predictor of one observation, the scale hyper-parameter shared by
// the densities, and numerically stable log-sum helpers whose branches are
// both recorded (conditional expressions), so a tape is valid on either side.
#ifndef TESSIVORN_TERMS_LINEAR_PREDICTOR_H
#define TESSIVORN_TERMS_LINEAR_PREDICTOR_H

#include <utility>
#include <vector>
#include "terms/density_types.h"

// eta_i = X[i, ] beta + A[i, ] gamma over the tape's domain values x.
// Observations beyond the design columns contribute 0 (as in the tape domain);
// a design entry whose parameter is not in x stops with an R error.
AdDouble eta_at(const AdVec& x, const density_data& data, size_t i);

// Appends the design row of observation i (positions in x of length n_x and
// coefficients), with the checks of eta_at.
void design_row_entries(const density_data& data, size_t i, size_t n_x,
                        std::vector<size_t>& positions, std::vector<double>& values);

// Whether the design row of observation i holds a random effect (checked as
// design_row_entries checks it).
bool design_row_reads_random_effects(const density_data& data, size_t i, size_t n_x);

// sum_i w_i eta_i over observations of a group, recorded as one coefficient
// per parameter instead of a product per observation: the density's terms
// that are linear in eta (y_i eta_i) then add no variable per observation.
// Lives within the density's recording, as x does.
class EtaLinearForm {
 public:
  explicit EtaLinearForm(const AdVec& x);
  // eta_i as eta_at gives it, adding weight * eta_i to the form in the same
  // pass over the design row.
  AdDouble eta(const density_data& data, size_t i, double weight);
  AdDouble value() const;

 private:
  const AdVec& x;
  std::vector<double> coefficient;
};

// Domain position of the hyper-parameter of the first theta_map column;
// stops naming `density` when the model has none or it is not in the tape.
size_t scale_theta_local(const AdVec& x, const density_data& data,
                         const char* density);

// Position in theta of that hyper-parameter (n_theta when it has none).
size_t scale_theta_position(const density_data& data);

// Log standard deviation L: the hyper-parameter itself when transform_theta
// flags it, else the log of it (then it is the standard deviation).
AdDouble theta_log_sd(const AdVec& x, const density_data& data, const Config& config,
                      const char* density = "theta_log_sd");

// (phi, log phi) with phi = exp(2 L), the variance.
std::pair<AdDouble, AdDouble> theta_variance(const AdVec& x, const density_data& data,
                                             const Config& config,
                                             const char* density = "theta_variance");

// log(1 + exp(a)).
AdDouble log1p_exp(const AdDouble& a);

// log(exp(a) + exp(b)).
AdDouble logspace_add(const AdDouble& a, const AdDouble& b);

#endif
