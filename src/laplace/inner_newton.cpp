#include "laplace/inner_newton.h"

#include "laplace/cached_objective.h"
#include "sparse/inner_factor.h"
#include "sparse/ldl_solve.h"

#include <tessivorn/pack.h>

#include <algorithm>
#include <cmath>

namespace {

// Sufficient decrease of the line search (Armijo) and the shortest step
// tried before the search gives up.
const double armijo_fraction = 1e-4;
const double shortest_step = 1e-10;
// Relative size of a decrease of the value that rounding may hide (sums of
// many terms lose more than one ulp).
const double value_resolution = 1e-12;

double scaled_norm(const Eigen::VectorXd& g) {
  return g.norm() / std::sqrt(static_cast<double>(std::max<Eigen::Index>(1, g.size())));
}

// The longest step t * step (t = 1, 1/2, ...) with sufficient decrease from
// f along a direction of slope `slope`; 0 when none down to shortest_step.
// The full step is evaluated with its gradient and Hessian, which the next
// iteration needs when it is accepted (near the mode it nearly always is);
// shorter ones by their value alone.
double backtrack(CachedObjective& objective, const Eigen::VectorXd& x,
                 const Eigen::VectorXd& step, double f, double slope) {
  for (double t = 1.0; t >= shortest_step; t *= 0.5) {
    const Eigen::VectorXd trial = x + t * step;
    double f_trial = 0.0;
    if (t == 1.0) {
      objective.evaluate(trial);
      f_trial = objective.value();
    } else {
      objective.get_f(trial, f_trial);
    }
    if (std::isfinite(f_trial) && f_trial <= f + armijo_fraction * t * slope) return t;
  }
  return 0.0;
}

}  // namespace

bool FreeDirection::prepare(const std::vector<double>& L_x, const std::vector<double>& D) {
  L_x_ = &L_x;
  D_ = &D;
  return true;
}

Eigen::VectorXd FreeDirection::step(const Eigen::VectorXd& g) const {
  Eigen::MatrixXd v = g;
  ldl_solve_columns(chol_.L1_p, chol_.L1_i, *L_x_, *D_, chol_.perm, v);
  return -v.col(0);
}

NewtonSearch damped_newton(CachedObjective& objective, const Eigen::VectorXd& start,
                           NewtonDirection& direction, InnerFactor& factor,
                           std::vector<double>& L_x, std::vector<double>& D, double grad_tol,
                           int maxit) {
  NewtonSearch s;
  s.solution = direction.first_point(start);
  bool polished = false;
  for (;; ++s.iterations) {
    objective.evaluate(s.solution);
    const double f = objective.value();
    // (a copy: trial points of the line search replace the kept gradient)
    const Eigen::VectorXd g = objective.gradient();
    s.log_det_h = factor.update(objective.hessian(), L_x, D);
    if (!std::isfinite(f) || !g.allFinite()) {
      s.not_finite = true;
      s.singular = !std::isfinite(s.log_det_h);
      return s;
    }
    if (!std::isfinite(s.log_det_h) || !direction.prepare(L_x, D)) {
      s.singular = true;
      return s;
    }
    if (scaled_norm(direction.measured(g)) <= grad_tol) {
      s.converged = true;
      return s;
    }
    if (s.iterations >= maxit) return s;
    const Eigen::VectorXd step = direction.step(g);
    const double slope = g.dot(step);
    // Once the decrease a Newton step promises, half the Newton decrement,
    // is within the rounding of f, f can no longer judge steps: one more
    // full step polishes the mode, and the point after it is the solution.
    const double resolution = value_resolution * std::max(1.0, std::fabs(f));
    if (!(slope < 0.0) || -0.5 * slope <= resolution) {
      if (polished || !(slope < 0.0)) {
        s.converged = -0.5 * slope <= resolution;
        s.stalled = !s.converged;
        return s;
      }
      polished = true;
      s.solution = s.solution + step;
      continue;
    }
    const double t = backtrack(objective, s.solution, step, f, slope);
    if (t == 0.0) {
      s.stalled = true;
      // the kept evaluation must be the solution's
      objective.evaluate(s.solution);
      return s;
    }
    s.solution = s.solution + t * step;
  }
}
