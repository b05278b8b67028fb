/*
 * Imposes linear equality constraints A gamma = e on the random effects by correcting quantities
 * derived from an LDL factor of the inner Hessian. inner_constraints_from parses and checks A' and
 * e, condition_on_factor turns one numeric factor into W = H^-1 A', the Cholesky factor of S = A W
 * and the log-determinant correction, and restricted_solve, restrict_selected_inverse and
 * restrict_profile_deriv use that result. constrained_newton runs damped_newton with
 * ConstrainedDirection, whose prepare() must be called with the current factor before step(). A
 * ConditionedFactor is valid only for the L_x and D it was built from.
 */
#include "laplace/inner_constraints.h"

#include "laplace/cached_objective.h"
#include "laplace/inner_newton.h"
#include "laplace/profile_deriv.h"
#include "sparse/inner_factor.h"
#include "sparse/ldl_solve.h"

#include <tessivorn/pack.h>

#include <algorithm>
#include <cmath>

namespace {

// Sums the logs of the diagonal of L, because det = product of diag(L)^2; for example, a diagonal
// (2, 3) gives 2 (log 2 + log 3) = log 36.
double log_det_llt(const Eigen::LLT<Eigen::MatrixXd>& llt) {
  return 2.0 * llt.matrixLLT().diagonal().array().log().sum();
}

// At holds A', so At' At is A A'. The result v - A'(A A')^-1 (A v - e) satisfies A x = e, which
// makes the Newton iterations start from a feasible point.
Eigen::VectorXd projected_onto_constraints(const InnerConstraints& c, const Eigen::VectorXd& v) {
  const Eigen::LLT<Eigen::MatrixXd> AAt(c.At.transpose() * c.At);
  return v - c.At * AAt.solve(c.At.transpose() * v - c.e);
}

}  // namespace

InnerConstraints inner_constraints_from(SEXP constraints, int n_gamma) {
  InnerConstraints c;
  // No constraints gives an empty At, for which active() is false.
  if (Rf_isNull(constraints)) return c;
  const Rcpp::List l(constraints);
  if (!l.containsElementNamed("At") || !l.containsElementNamed("e"))
    Rcpp::stop("control$constraints must be list(At = , e = )");
  const Rcpp::NumericMatrix At = Rcpp::as<Rcpp::NumericMatrix>(l["At"]);
  const Rcpp::NumericVector e = Rcpp::as<Rcpp::NumericVector>(l["e"]);
  // The columns of A are checked as the rows of At.
  if (At.nrow() != n_gamma)
    Rcpp::stop("control$constraints: A has %d columns but there are %d random effects",
               At.nrow(), n_gamma);
  // Allows k from 1 to n_gamma - 1 constraints; with k = n_gamma, only one point would be
  // feasible.
  if (At.ncol() < 1 || At.ncol() >= n_gamma || e.size() != At.ncol())
    Rcpp::stop("control$constraints: A must have 1 to %d rows and e one entry per row",
               n_gamma - 1);
  c.At = Eigen::Map<const Eigen::MatrixXd>(At.begin(), At.nrow(), At.ncol());
  c.e = Eigen::Map<const Eigen::VectorXd>(e.begin(), e.size());
  if (!c.At.allFinite() || !c.e.allFinite())
    Rcpp::stop("control$constraints: A and e must be finite");
  // A A' fails to factor only when it is not positive definite, for example when A has a repeated
  // row.
  const Eigen::LLT<Eigen::MatrixXd> AAt(c.At.transpose() * c.At);
  if (AAt.info() != Eigen::Success)
    Rcpp::stop("control$constraints: the rows of A must be linearly independent");
  return c;
}

ConditionedFactor condition_on_factor(const CholPattern& chol, const std::vector<double>& L_x,
                                      const std::vector<double>& D,
                                      const InnerConstraints& c) {
  ConditionedFactor cf;
  cf.W = c.At;
  // Solves H W = A' for all k columns in one call, overwriting the copy of A' in place.
  ldl_solve_columns(chol.L1_p, chol.L1_i, L_x, D, chol.perm, cf.W);
  cf.S.compute(c.At.transpose() * cf.W);
  const Eigen::LLT<Eigen::MatrixXd> AAt(c.At.transpose() * c.At);
  // When S does not factor, log_det_correction keeps NA_REAL, and prepare() then reports the
  // factor as unusable.
  if (cf.S.info() == Eigen::Success)
    cf.log_det_correction = log_det_llt(cf.S) - log_det_llt(AAt);
  return cf;
}

Eigen::VectorXd restricted_solve(const ConditionedFactor& cf, const InnerConstraints& c,
                                 const Eigen::VectorXd& h_inv_v) {
  // Multiplying by A gives A h - S S^-1 A h = 0, so the result lies in the null space of A.
  return h_inv_v - cf.W * cf.S.solve(c.At.transpose() * h_inv_v);
}

// Unlike projected_onto_constraints, this projection ignores e, which makes it the linear
// projection that gradients and steps need.
Eigen::VectorXd null_space_part(const InnerConstraints& c, const Eigen::VectorXd& v) {
  const Eigen::LLT<Eigen::MatrixXd> AAt(c.At.transpose() * c.At);
  return v - c.At * AAt.solve(c.At.transpose() * v);
}

namespace {

// The Newton step restricted to the null space of A, from a point on
// A gamma = e.
class ConstrainedDirection : public NewtonDirection {
 public:
  ConstrainedDirection(const CholPattern& chol, const InnerConstraints& c)
      : chol_(chol), c_(c) {}
  Eigen::VectorXd first_point(const Eigen::VectorXd& start) const override {
    return projected_onto_constraints(c_, start);
  }
  // Keeps pointers to L_x and D because step() reads them later, so both vectors must stay alive
  // and unchanged until then; a failed S makes damped_newton treat the factor as singular.
  bool prepare(const std::vector<double>& L_x, const std::vector<double>& D) override {
    L_x_ = &L_x;
    D_ = &D;
    factor = condition_on_factor(chol_, L_x, D, c_);
    return std::isfinite(factor.log_det_correction);
  }
  // Only the null-space part of the gradient counts toward the stopping rule, because the part
  // along the rows of A cannot be removed while staying on A gamma = e.
  Eigen::VectorXd measured(const Eigen::VectorXd& g) const override {
    return null_space_part(c_, g);
  }
  Eigen::VectorXd step(const Eigen::VectorXd& g) const override {
    Eigen::MatrixXd h_inv_g = g;
    ldl_solve_columns(chol_.L1_p, chol_.L1_i, *L_x_, *D_, chol_.perm, h_inv_g);
    // A step in the null space of A keeps every iterate feasible.
    return -restricted_solve(factor, c_, h_inv_g.col(0));
  }

  ConditionedFactor factor;  // of the last prepare()

 private:
  const CholPattern& chol_;
  const InnerConstraints& c_;
  const std::vector<double>* L_x_ = nullptr;
  const std::vector<double>* D_ = nullptr;
};

}  // namespace

ConstrainedSearch constrained_newton(CachedObjective& objective, const Eigen::VectorXd& gamma0,
                                     const InnerConstraints& c, const CholPattern& chol,
                                     InnerFactor& factor, std::vector<double>& L_x,
                                     std::vector<double>& D, double grad_tol, int maxit) {
  ConstrainedDirection direction(chol, c);
  ConstrainedSearch s;
  // Assigns only the NewtonSearch part; for a converged search, the last prepare() ran at the
  // returned solution.
  static_cast<NewtonSearch&>(s) =
      damped_newton(objective, gamma0, direction, factor, L_x, D, grad_tol, maxit);
  s.factor = std::move(direction.factor);
  return s;
}

void restrict_selected_inverse(const CholPattern& chol, const ConditionedFactor& cf,
                               std::vector<double>& Z_x) {
  // W S^-1 W' = M M' with M = W L_S^-T (S = L_S L_S').
  const Eigen::MatrixXd M =
      cf.S.matrixL().solve(cf.W.transpose()).transpose();
  for (int col = 0; col < chol.n; ++col) {
    const int j = chol.perm[col];
    for (int k = chol.L1_p[col]; k < chol.L1_p[col + 1]; ++k) {
      // The pattern's rows and columns are in permuted order; perm maps them back to the original
      // indices that index M.
      const int i = chol.perm[chol.L1_i[k]];
      Z_x[k] -= M.row(i).dot(M.row(j));
    }
  }
}

void restrict_profile_deriv(ProfileDeriv& pd, const ConditionedFactor& cf,
                            const InnerConstraints& c, const std::vector<double>& trace3,
                            const Eigen::VectorXd& grad_outer, Eigen::Index n_beta) {
  // For example, grad_outer of size 10 with n_beta = 3 and ng = 5 gives nt = 2 hyper-parameters.
  const Eigen::Index ng = c.At.rows();
  const Eigen::Index nt = grad_outer.size() - n_beta - ng;
  // Applies restricted_solve's correction to every column of pd.dU at once.
  Eigen::MatrixXd dU = pd.dU - cf.W * cf.S.solve(c.At.transpose() * pd.dU);
  const Eigen::Map<const Eigen::VectorXd> t(trace3.data(),
                                            static_cast<Eigen::Index>(trace3.size()));
  pd = profile_deriv_products(-(dU.transpose() * t.segment(n_beta, ng)),
                              -(dU.transpose() * grad_outer.segment(n_beta, ng)), grad_outer,
                              trace3, static_cast<size_t>(n_beta), static_cast<size_t>(nt));
  // Set after the assignment above, which replaces the whole of pd, so the restricted dU is what
  // remains stored.
  pd.dU = std::move(dU);
}
