// PredictorForm: the derivatives of an observation group whose log density
// depends on the random effects only through linear predictors,
// eta_k = x_k'beta + z_k'gamma (with hyper-parameters besides), grouped in
// independent units: an observation with its one predictor, or a stratum
// whose rows are predictors of one response (zero-inflation, dispersion) or
// the categories of one count vector. With f_u the log density of unit u and
// F_u its k x k Hessian in the unit's predictors, the random-effect Hessian
// is sum_u sum_ab z_a F_u,ab z_b' and the trace term 1/2 tr(H^{-1} dH/dx_j)
// is 1/2 sum_u sum_ab (z_a'H^{-1}z_b) dF_u,ab/dx_j.
// Both come from sweeps of a small tape g(x, eta) = sum_u f_u(eta_u, theta),
// one per position within a unit, whose cost follows the number of
// predictors, where the group tape's colourings need about one sweep per
// level of a crossed grouping factor. The group's value, gradient and
// Hessian-vector products come from g too: its tape lacks the design sums of
// the group tape.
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
  // Unit u holds slots unit_p[u] .. unit_p[u + 1] - 1, each read by its own
  // unit's terms only. A unit's further rows without random effects
  // (zero-inflation, dispersion) may have no slot: g reads them through
  // their design rows, as the group tape does, and a dispersion row shared
  // by a group's units is then one value for all of them.
  std::vector<size_t> unit_p;

  // The coefficient pairs z_a z_b of each ordered pair (a, b) of slots of a
  // unit and the entry of the group tape's random-effect Hessian pattern they
  // meet, built on first use; the pairs of unit u with k slots are
  // pair_start[u] + a k + b. `hessian`: the pattern's own orientation (a pair
  // stored once is filled once); `inverse`: either orientation (H^{-1} is
  // symmetric).
  struct Pairs {
    std::vector<size_t> p, entry;
    std::vector<double> weight;
  };
  bool pairs_built = false;
  bool usable = false;
  std::vector<size_t> pair_start;
  size_t max_unit_slots = 0;
  // Whether the rows at position a of some unit hold random effects.
  std::vector<char> position_read;
  Pairs hessian, inverse;
  // Trace directions: per slot, one value per position of its unit.
  std::vector<double> per_slot;
  // Scratch over g's arguments: a direction and g's Hessian times it.
  std::vector<double> arguments, product;
  CppAD::vector<double> dir, zero, weight;
  // The point of the order-zero coefficients `fun` holds (valid when
  // `held`), and g there: sweeps at the same point start from them.
  bool held = false;
  CppAD::vector<double> held_point;
  double held_value = 0.0;
  // Derivatives of g at the held point, so that the products with the
  // Hessian that follow the inner Hessian at one point (the derivatives of
  // the Laplace approximation) of units of one slot need no sweep: the
  // partials of g in all its arguments; every unit's block (row k of the
  // block of slot k's unit, its position a at
  // slot_hessian[k * max_unit_slots + a]); and for each variable g reads
  // directly (`direct`: the hyper-parameters and the fixed effects of rows
  // read through their design; random effects enter through the slots
  // only), the derivatives of its partial in all arguments (direct_cross[t * (n_domain + n_slots) + i]).
  bool blocks_held = false, direct_held = false;
  std::vector<double> partials, slot_hessian, direct_cross;
  std::vector<size_t> direct;
  // Whether `fun`'s first-order coefficients are the indicator of all slots
  // (left so by the blocks of one slot per unit), and half the third
  // derivative of every slot at the held point (forms of one slot per unit
  // that read no variable directly: their trace needs nothing else).
  bool ones_held = false, third_held = false;
  std::vector<double> slot_third;

  size_t n_slots() const { return row_p.empty() ? 0 : row_p.size() - 1; }
  size_t n_units() const { return unit_p.empty() ? 0 : unit_p.size() - 1; }
  // A copy for a cloned shard (CppAD functions are copied by assignment).
  std::unique_ptr<PredictorForm> clone() const;
};

// The local positions of the hyper-parameters the group tape's value
// depends on (its gradient pattern: the domain holds every hyper-parameter).
std::vector<size_t> hyper_parameters_read(const AdTape& tape, size_t n_domain);

// Whether the form fits the group tape (its domain, units covering its slots
// in order, and the inner Hessian pattern, which must hold every pair of
// random effects one unit combines); checked once.
bool predictor_fits(const AdTape& tape, PredictorForm& form);

// The group tape's value at its x_local, for a form that fits.
double predictor_value(const AdTape& tape, PredictorForm& form);

// Value and gradient in the group tape's local variables (grad_local is
// resized to the domain), for a form that fits.
double predictor_gradient(const AdTape& tape, PredictorForm& form,
                          std::vector<double>& grad_local);

// Value, local gradient and the random-effect Hessian entries of the group
// tape's inner pattern (values into hes.val() order) at the tape's x_local,
// from one sweep pair per position within a unit, for a form that fits.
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
