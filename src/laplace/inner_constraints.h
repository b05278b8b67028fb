// Linear equality constraints A gamma = e on the random effects, imposed by
// conditioning on the factor of the inner Hessian instead of through a basis
// of the constrained space, so that the factorised matrix keeps the sparsity
// of the structure's own precision.
//
// With P H P' = L D L' on the pack's pattern, W = H^-1 A' (k solves) and the
// k x k matrix S = A W:
//  - Newton step of the constrained problem from a feasible gamma:
//    d = -(H^-1 - W S^-1 W') g, which keeps A (gamma + d) = e; the inner
//    optimisation takes these steps with a backtracking line search (the
//    trust-region optimiser has no equality constraints);
//  - log determinant of H restricted to the null space of A (orthonormal
//    coordinates): log det H + log det S - log det(A A');
//  - the restricted inverse H^-1 - W S^-1 W' replaces H^-1 wherever the
//    derivatives read it: on the factor's pattern for the trace, and in the
//    sensitivity of the mode, dU = -(H^-1 - W S^-1 W') B.
// H itself must be positive definite (every direction of the structure's
// null space seen by some observation); an H that is singular only along
// constrained directions would need A'A added to the factorised matrix.
#ifndef TESSIVORN_LAPLACE_INNER_CONSTRAINTS_H
#define TESSIVORN_LAPLACE_INNER_CONSTRAINTS_H

#include "laplace/inner_newton.h"

#include <RcppEigen.h>
#include <vector>

struct CholPattern;
class CachedObjective;
class InnerFactor;
struct ProfileDeriv;

struct InnerConstraints {
  Eigen::MatrixXd At;  // n_gamma x k: the constraint rows as columns
  Eigen::VectorXd e;
  bool active() const { return At.cols() > 0; }
  Eigen::Index count() const { return At.cols(); }
};

// The constraints of control$constraints (list(At = n_gamma x k matrix,
// e = k numbers)), or none when absent; checked against n_gamma.
InnerConstraints inner_constraints_from(SEXP constraints, int n_gamma);

// Quantities of the constrained problem at one numeric factor of H.
struct ConditionedFactor {
  Eigen::MatrixXd W;              // H^-1 A'
  // A H^-1 A', empty until computed: a default LLT leaves its status
  // unset, and moving such an LLT reads it.
  Eigen::LLT<Eigen::MatrixXd> S{Eigen::MatrixXd(0, 0)};
  double log_det_correction = NA_REAL;  // log det S - log det(A A')
};

ConditionedFactor condition_on_factor(const CholPattern& chol, const std::vector<double>& L_x,
                                      const std::vector<double>& D,
                                      const InnerConstraints& constraints);

// (H^-1 - W S^-1 W') v, given h_inv_v = H^-1 v.
Eigen::VectorXd restricted_solve(const ConditionedFactor& cf, const InnerConstraints& c,
                                 const Eigen::VectorXd& h_inv_v);

// The Euclidean projection of v onto the null space of A (for gradients).
Eigen::VectorXd null_space_part(const InnerConstraints& c, const Eigen::VectorXd& v);

struct ConstrainedSearch : NewtonSearch {
  ConditionedFactor factor;  // at the solution
};

// Projected Newton iterations (damped_newton()) from gamma0 projected onto
// A gamma = e, the stopping rule measuring the projected gradient.
ConstrainedSearch constrained_newton(CachedObjective& objective, const Eigen::VectorXd& gamma0,
                                     const InnerConstraints& c, const CholPattern& chol,
                                     InnerFactor& factor, std::vector<double>& L_x,
                                     std::vector<double>& D, double grad_tol, int maxit);

// Subtracts W S^-1 W' from H^-1 on the factor's pattern (Z_x in the entry
// order of the pattern L1, permuted indices).
void restrict_selected_inverse(const CholPattern& chol, const ConditionedFactor& cf,
                               std::vector<double>& Z_x);

// The derivatives with the mode's sensitivity restricted to the null space
// of A: dU and the parts computed from it.
void restrict_profile_deriv(ProfileDeriv& pd, const ConditionedFactor& cf,
                            const InnerConstraints& c, const std::vector<double>& trace3,
                            const Eigen::VectorXd& grad_outer, Eigen::Index n_beta);

#endif
