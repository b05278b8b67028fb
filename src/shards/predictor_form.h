// PredictorForm: the derivatives of an observation group whose log density
// depends on the random effects only through one linear predictor per
// observation, eta_k = x_k'beta + z_k'gamma (with hyper-parameters besides).
// Its random-effect Hessian is sum_k z_k f_k'' z_k' and its trace term,
// 1/2 tr(H^{-1} d(f'')/dx_j), is 1/2 sum_k (z_k'H^{-1}z_k) d(f_k'')/dx_j.
// Both come from sweeps of a small tape g(x, eta) = sum_k f_k(eta_k, theta),
// whose cost follows the number of observations, where the group tape's
// colourings need about one sweep per level of a crossed grouping factor.
// The group's value, gradient and Hessian-vector products come from g too:
// its tape lacks the design sums of the group tape.
#ifndef TESSIVORN_SHARDS_PREDICTOR_FORM_H
#define TESSIVORN_SHARDS_PREDICTOR_FORM_H

#include <tessivorn/tape_record.h>

#include <memory>
#include <vector>

struct PredictorForm {
  // g over the group tape's domain followed by one variable per observation
  // (its slot); the data its atomic calls read.
  CppAD::ADFun<double, double> fun;
  std::vector<std::shared_ptr<const void>> atomic_data;
  size_t n_domain = 0;
  // Design row of slot k: entries row_p[k] .. row_p[k + 1] - 1 of row_pos
  // (positions in the group tape's domain) and row_val.
  std::vector<size_t> row_p, row_pos;
  std::vector<double> row_val;

  // The coefficient pairs z_a z_b of each slot and the entry of the group
  // tape's random-effect Hessian pattern they meet, built on first use.
  // `hessian`: the pattern's own orientation (a pair stored once is filled
  // once); `inverse`: either orientation (H^{-1} is symmetric).
  struct Pairs {
    std::vector<size_t> p, entry;
    std::vector<double> weight;
  };
  bool pairs_built = false;
  bool usable = false;
  Pairs hessian, inverse;
  std::vector<double> per_slot;
  CppAD::vector<double> point, dir, zero, weight;
  // The point of the order-zero coefficients `fun` holds (valid when
  // `held`), and g there: sweeps at the same point start from them.
  bool held = false;
  CppAD::vector<double> held_point;
  double held_value = 0.0;

  size_t n_slots() const { return row_p.empty() ? 0 : row_p.size() - 1; }
  // A copy for a cloned shard (CppAD functions are copied by assignment).
  std::unique_ptr<PredictorForm> clone() const;
};

// Whether the form fits the group tape (its domain and the inner Hessian
// pattern, which must hold every pair of random effects one observation
// combines); checked once.
bool predictor_fits(const AdTape& tape, PredictorForm& form);

// The group tape's value at its x_local, for a form that fits.
double predictor_value(const AdTape& tape, PredictorForm& form);

// Value and gradient in the group tape's local variables (grad_local is
// resized to the domain), for a form that fits.
double predictor_gradient(const AdTape& tape, PredictorForm& form,
                          std::vector<double>& grad_local);

// Value, local gradient and the random-effect Hessian entries of the group
// tape's inner pattern (values into hes.val() order) at the tape's x_local,
// from one sweep pair, for a form that fits.
double predictor_inner_hessian(const AdTape& tape, PredictorForm& form,
                               std::vector<double>& grad_local, AdSparseRCV& hes);

// Value, local gradient and the local Hessian times `dir_local` (a vector
// over the group tape's domain), for a form that fits.
double predictor_hessian_vector(const AdTape& tape, PredictorForm& form,
                                const std::vector<double>& dir_local,
                                std::vector<double>& grad_local,
                                std::vector<double>& hv_local);

// Drops the form's sweep memory (the order-zero coefficients with it).
void predictor_release(PredictorForm& form);

// Adds 1/2 tr(H^{-1} d(f'')/dx_j) for every local variable j into acc
// (global positions), with H^{-1} on the inner pattern as in
// trace_hinv_from_h: h[index[k]] for inner entry k, at the tape's x_local,
// for a form that fits.
void predictor_trace(const AdTape& tape, PredictorForm& form, const double* h, const int* index,
                     double* acc);

#endif
