// Derivatives of the Laplace approximation in the outer parameters
// phi = (beta, theta) from the quantities at the inner optimum: the
// sensitivity of the optimum, the split derivative of the log-determinant
// term and the total derivative of the (negative) log likelihood.
#ifndef TESSIVORN_LAPLACE_PROFILE_DERIV_H
#define TESSIVORN_LAPLACE_PROFILE_DERIV_H

#include <RcppEigen.h>
#include <cstddef>
#include <vector>

// The (beta, theta) entries of a vector over (beta, gamma, theta).
Eigen::VectorXd phi_part(const Eigen::VectorXd& v, Eigen::Index n_beta, Eigen::Index n_theta);

struct ProfileDeriv {
  Eigen::MatrixXd dU;  // n_gamma x n_phi: d gamma* / d phi
  Eigen::VectorXd d_det_upart, d_det_tpart, d_det, grad_theta, grad_u, d_neg_log_lik,
      d_log_lik;
};

// H_outer, grad_outer: Hessian (both triangles) and gradient of the negative
// joint log density over all parameters; (H_inv_p, H_inv_i, H_inv_x): upper
// triangle of the inverse inner Hessian; trace3: the third-derivative trace.
ProfileDeriv profile_deriv(const Eigen::SparseMatrix<double>& H_outer,
                           const Eigen::VectorXd& grad_outer,
                           const std::vector<int>& H_inv_p, const std::vector<int>& H_inv_i,
                           const std::vector<double>& H_inv_x,
                           const std::vector<double>& trace3, size_t n_beta,
                           size_t n_gamma, size_t n_theta);

// The same with dU = -inv(H) B from the numeric factor of the inner Hessian
// (P H P' = L D L'), never forming inv(H).
ProfileDeriv profile_deriv_factor(const Eigen::SparseMatrix<double>& H_outer,
                                  const Eigen::VectorXd& grad_outer,
                                  const std::vector<int>& L_p, const std::vector<int>& L_i,
                                  const std::vector<double>& L_x,
                                  const std::vector<double>& D, const std::vector<int>& perm,
                                  const std::vector<double>& trace3, size_t n_beta,
                                  size_t n_gamma, size_t n_theta);

// The same from the two products that involve dU = -inv(H) B, given as
// upart = B' inv(H) t_gamma and grad_u = B' inv(H) g_gamma (t: trace3,
// g: grad_outer); dU itself is left empty.
ProfileDeriv profile_deriv_products(const Eigen::VectorXd& upart, const Eigen::VectorXd& grad_u,
                                    const Eigen::VectorXd& grad_outer,
                                    const std::vector<double>& trace3, size_t n_beta,
                                    size_t n_theta);

#endif
