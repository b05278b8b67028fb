// The trace's quadratic forms for a log density that is a zero-mean Gaussian
// in its random effects, f(g, phi) = -1/2 g'Q(phi) g + h(phi) (the
// random-effect densities). Then q(d) = 1/2 d' f'' d = f(d, phi) - f(0, phi)
// for a direction d on the random effects: its derivative in phi is a
// difference of two gradients, and its derivative in g is zero since f has
// no third derivative there. One zero-order sweep and one first-order reverse
// sweep per direction replace a third-order sweep pair, and the gradient at
// g = 0 is evaluated once for all directions.
#ifndef TESSIVORN_TRACE_QUADRATIC_PRIOR_FORMS_H
#define TESSIVORN_TRACE_QUADRATIC_PRIOR_FORMS_H

#include <tessivorn/tape_record.h>

#include <vector>

class QuadraticPriorForms {
 public:
  // tape.x_local holds the point (phi from it; g is replaced); is_gamma
  // marks the tape's random effects.
  QuadraticPriorForms(AdTape& tape, const std::vector<char>& is_gamma);

  // Adds weight * d/dx_i q(dir) into acc for every local variable i that is
  // not a random effect (acc is indexed by global parameter).
  void add(const AdDblVec& dir, double weight, double* acc);

  // Subtracts the gradient at g = 0, weighted by the sum of the weights
  // added; leaves the tape's order-zero coefficients at that point.
  void finish(double* acc);

 private:
  AdTape& tape_;
  const std::vector<char>& is_gamma_;
  AdDblVec point_;
  AdDblVec unit_;
  double base_weight_ = 0.0;

  // The gradient of f at point_, scaled by weight, added into acc on the
  // variables that are not random effects.
  void add_gradient(double weight, double* acc);
};

#endif
