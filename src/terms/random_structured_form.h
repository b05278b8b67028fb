// Closed-form derivatives of a structured-precision term
//   f(g, theta) = h(theta) - 1/2 sum_k c_k(theta) g'Q_k g.
// Its random-effect Hessian is -sum_k c_k Q_k and its third derivatives
// d/dtheta_j of that are -sum_k dc_k/dtheta_j Q_k, so the inner Hessian and
// the trace 1/2 tr(W d f''/dtheta_j) are passes over the parts' entries once
// the coefficients and their Jacobian are known; those come from a small
// recorded function of the hyper-parameters alone. Sweeps of the density's
// tape would cost one or two per colour of the parts' pattern, each over
// every part.
#ifndef TESSIVORN_TERMS_RANDOM_STRUCTURED_FORM_H
#define TESSIVORN_TERMS_RANDOM_STRUCTURED_FORM_H

#include <tessivorn/tape_record.h>

#include <memory>
#include <vector>

#include "terms/random_structured.h"

class StructuredForm {
 public:
  // The form of the term's tape (recorded from d), or null when the tape's
  // inner Hessian is not exactly the parts' pattern over random effects
  // (its entries then come from the sweeps).
  static std::unique_ptr<StructuredForm> build(const AdTape& tape, const density_data& d,
                                               const Config& config,
                                               const StructuredPrecision& structure);
  std::unique_ptr<StructuredForm> clone() const;

  // Sets the values of tape.hes_inner at tape.x_local. False when the
  // coefficients could not be evaluated.
  bool inner_hessian(AdTape& tape);

  // Adds the trace at tape.x_local into acc (indexed by global parameter):
  // W's entry for inner Hessian entry e is h[index[e]], with every index
  // already checked against h.
  bool trace(AdTape& tape, const double* h, const int* index, double* acc);

 private:
  // Per part k, entries [start[k], start[k + 1]) of the lists.
  struct Entries {
    // Every inner Hessian entry the part reaches, with the part's value there.
    std::vector<size_t> hess_start, hess_entry;
    std::vector<double> hess_value;
    // Every unordered pair of the part once: the inner Hessian entry that
    // holds it and the part's value, doubled off the diagonal (both triangles).
    std::vector<size_t> pair_start, pair_entry;
    std::vector<double> pair_value;
    // The inner Hessian's entry count the lists index.
    size_t n_entries = 0;
  };
  std::shared_ptr<const Entries> entries_;
  // Coefficients as a function of the theta_map columns' values.
  CppAD::ADFun<double, double> coef_fun_;
  // Tape positions of those values.
  std::vector<size_t> hyper_local_;
  AdDblVec hyper_;

  void gather_hyper(const AdTape& tape);
  // The tape still has the point and inner Hessian the lists were made for.
  bool fits(const AdTape& tape) const;
};

#endif
