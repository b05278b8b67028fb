// The Laplace approximation at fixed (beta, theta): the random effects are
// optimised by damped Newton steps or the sparse trust-region method, the
// inner Hessian factorised on the pack's Cholesky pattern and, on request,
// the derivatives of the approximate log likelihood in (beta, theta)
// assembled.
#ifndef TESSIVORN_LAPLACE_INNER_OPT_H
#define TESSIVORN_LAPLACE_INNER_OPT_H

#include "laplace/inner_constraints.h"
#include "sparse/inner_factor.h"
#include "sparse/takahashi_supernodal.h"

#include <tessivorn/pack.h>
#include <limits>
#include <vector>

// How the unconstrained inner problem is solved: damped Newton steps on the
// pack's factor, the trust-region optimiser, or Newton handing over to the
// trust region where it cannot go on (H not positive definite, no decrease,
// a value that is not finite).
enum class InnerMethod { automatic = 0, newton = 1, trust = 2 };

// Optimiser controls; the first eighteen are handed to the optimiser in
// declaration order.
struct TrustControl {
  double step_size = 1.0;
  double min_step_size = 1e-8;
  double cg_tol = 1e-4;
  double grad_tol = 0.001;
  int report_freq = 0;
  int report_level = 0;
  int header_freq = 10;
  int report_precision = 6;
  int maxit = 100;
  double contract_factor = 0.5;
  double expand_factor = 3.0;
  double contract_threshold = 0.25;
  double expand_threshold_rad = 0.8;
  double expand_threshold_ap = 0.75;
  double function_scale_factor = 1.0;
  int precond_refresh = 1;
  int precond_ID = 1;
  int trust_iter = 4000;
  // A finite value allows one restart from the start vector clamped to
  // [-c, c] when the gradient at the first result is large.
  double restart_gamma_clamp = std::numeric_limits<double>::infinity();
  // How H^-1 on the factor's pattern is computed for the derivatives.
  tessivorn::chol::SelectedInverseMethod selected_inverse =
      tessivorn::chol::SelectedInverseMethod::automatic;
  // How the inner Hessian is factorised (control$factor).
  FactorKernel factor_kernel = FactorKernel::automatic;
  InnerMethod method = InnerMethod::automatic;
};

struct InnerOptResult {
  double fval = NA_REAL;
  double log_lik = NA_REAL;
  double neg_log_lik = NA_REAL;
  Eigen::VectorXd solution;
  Eigen::VectorXd parameters;
  Eigen::VectorXd full_parameters;
  Eigen::VectorXd inner_gradient;
  Eigen::VectorXd outer_gradient;
  Eigen::SparseMatrix<double> inner_hessian;
  Eigen::SparseMatrix<double> outer_hessian;
  std::vector<double> L_x;
  std::vector<double> D;
  std::vector<double> Linv_x;
  std::vector<double> half_H_inv_x;
  std::vector<double> H_inv_x;
  // H^-1 on the pattern of L (permuted order, entry order of L1).
  std::vector<double> H_inv_selected_x;
  std::vector<double> trace3;
  Eigen::MatrixXd dU;
  Eigen::VectorXd d_det_upart, d_det_tpart, d_det, grad_theta, grad_u, d_neg_log_lik,
      d_log_lik;
  bool has_deriv = false;
  int iterations = NA_INTEGER;
  int status = 0;
  double trust_radius = NA_REAL;
  bool has_half_log_det = false;
  double half_log_det = NA_REAL;
};

// outer_hessian = false: the derivatives without the outer Hessian and dU
// where that is cheaper (three or more fixed effects and hyper-parameters)
// and every shard computes Hessian-vector products (outer_hessian and dU are
// then left empty). With active constraints the random effects solve the
// constrained problem, the inner gradient reported is the part of the
// gradient in the null space of A, and H^-1 (selected), dU and the log
// determinant are those of the constrained problem.
InnerOptResult inner_opt(const std::vector<double>& parameters,
                         const std::vector<double>& gamma, ad_pack& pack,
                         const TrustControl& control, bool with_derivatives,
                         bool verbose, bool wide_output = false,
                         bool outer_hessian = true,
                         const InnerConstraints& constraints = InnerConstraints());

// The optimiser's text for one of its status codes.
const char* trust_status_message(int status);

#endif
