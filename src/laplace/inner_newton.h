// Damped Newton iterations on the inner objective with the inner Hessian
// factorised on the pack's Cholesky pattern (supernodal where that pays).
// Near the mode of a latent Gaussian model the objective is close to
// quadratic and full Newton steps are taken; one factorisation per
// iteration on the pattern that the Laplace approximation factorises anyway
// costs less than the conjugate-gradient iterations of a trust region, and
// the factor at the solution serves the log determinant.
//
// A direction policy turns the factor and the gradient into a step, so that
// the same search serves the free problem (d = -H^-1 g) and the problem with
// linear equality constraints (the step restricted to their null space).
#ifndef TESSIVORN_LAPLACE_INNER_NEWTON_H
#define TESSIVORN_LAPLACE_INNER_NEWTON_H

#include <RcppEigen.h>
#include <vector>

struct CholPattern;
class CachedObjective;
class InnerFactor;

class NewtonDirection {
 public:
  virtual ~NewtonDirection() = default;
  // The first iterate (a feasible point) from the caller's start.
  virtual Eigen::VectorXd first_point(const Eigen::VectorXd& start) const = 0;
  // Called with each new factor of H; false when no step can be computed
  // from it.
  virtual bool prepare(const std::vector<double>& L_x, const std::vector<double>& D) = 0;
  // The part of the gradient that the stopping rule measures.
  virtual Eigen::VectorXd measured(const Eigen::VectorXd& g) const = 0;
  // The Newton step from the gradient, with the factor of the last prepare().
  virtual Eigen::VectorXd step(const Eigen::VectorXd& g) const = 0;
};

// d = -H^-1 g on the pack's factor.
class FreeDirection : public NewtonDirection {
 public:
  explicit FreeDirection(const CholPattern& chol) : chol_(chol) {}
  Eigen::VectorXd first_point(const Eigen::VectorXd& start) const override { return start; }
  bool prepare(const std::vector<double>& L_x, const std::vector<double>& D) override;
  Eigen::VectorXd measured(const Eigen::VectorXd& g) const override { return g; }
  Eigen::VectorXd step(const Eigen::VectorXd& g) const override;

 private:
  const CholPattern& chol_;
  const std::vector<double>* L_x_ = nullptr;
  const std::vector<double>* D_ = nullptr;
};

struct NewtonSearch {
  Eigen::VectorXd solution;
  int iterations = 0;
  bool converged = false;
  bool singular = false;    // H not positive definite at an iterate
  bool stalled = false;     // no step decreases the value
  bool not_finite = false;  // value or gradient not finite at an iterate
  double log_det_h = NA_REAL;
};

// Newton iterations from direction.first_point(start) until the measured
// gradient meets grad_tol (the trust-region optimiser's rule:
// |g| / sqrt(n) <= grad_tol), or the mode is resolved as finely as the value
// can tell, or maxit iterations; each step is shortened by backtracking
// until the value decreases enough (Armijo). `factor` factorises H on the
// pattern of `chol` at each iterate; L_x and D hold the factor at the
// solution, and `objective` its value, gradient and Hessian.
NewtonSearch damped_newton(CachedObjective& objective, const Eigen::VectorXd& start,
                           NewtonDirection& direction, InnerFactor& factor,
                           std::vector<double>& L_x, std::vector<double>& D, double grad_tol,
                           int maxit);

#endif
