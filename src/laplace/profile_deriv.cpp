#include "laplace/profile_deriv.h"

#include "sparse/factor_pattern.h"

namespace {

// Entries 0 .. n_beta-1 followed by n_beta+n_gamma .. end.
Eigen::VectorXd phi_part(const Eigen::VectorXd& v, Eigen::Index n_beta,
                         Eigen::Index n_theta) {
  Eigen::VectorXd out(n_beta + n_theta);
  out << v.head(n_beta), v.tail(n_theta);
  return out;
}

}  // namespace

ProfileDeriv profile_deriv(const Eigen::SparseMatrix<double>& H_outer,
                           const Eigen::VectorXd& grad_outer,
                           const std::vector<int>& H_inv_p, const std::vector<int>& H_inv_i,
                           const std::vector<double>& H_inv_x,
                           const std::vector<double>& trace3, size_t n_beta,
                           size_t n_gamma, size_t n_theta) {
  const size_t n_params = n_beta + n_gamma + n_theta;
  if (H_inv_p.size() != n_gamma + 1)
    Rcpp::stop("profile_deriv: H_inv_p length must be Ngamma + 1");
  if (H_inv_i.size() != H_inv_x.size())
    Rcpp::stop("profile_deriv: H_inv_i and H_inv_x length must match");
  if (static_cast<size_t>(grad_outer.size()) != n_params)
    Rcpp::stop("profile_deriv: grad_outer length must equal Nparams");
  if (trace3.size() != n_params)
    Rcpp::stop("profile_deriv: trace3 length must equal Nparams");
  if (static_cast<size_t>(H_outer.rows()) != n_params ||
      static_cast<size_t>(H_outer.cols()) != n_params)
    Rcpp::stop("profile_deriv: H_outer must be Nparams x Nparams");
  const int ng = static_cast<int>(n_gamma);
  tessivorn::chol::check_csc_arrays("profile_deriv: H_inv", H_inv_p, H_inv_i,
                                    static_cast<long long>(H_inv_x.size()), ng, ng);

  const Eigen::Index nb = static_cast<Eigen::Index>(n_beta);
  const Eigen::Index nt = static_cast<Eigen::Index>(n_theta);
  const Eigen::Index n_phi = nb + nt;

  // Mixed block: gamma rows, phi columns.
  Eigen::MatrixXd B = Eigen::MatrixXd::Zero(ng, n_phi);
  for (Eigen::Index c = 0; c < H_outer.outerSize(); ++c) {
    const bool beta_col = c < nb;
    const bool theta_col = c >= nb + ng;
    if (!beta_col && !theta_col) continue;
    const Eigen::Index phi = beta_col ? c : c - ng;
    for (Eigen::SparseMatrix<double>::InnerIterator it(H_outer, c); it; ++it) {
      const Eigen::Index r = it.row();
      if (r >= nb && r < nb + ng) B(r - nb, phi) = it.value();
    }
  }

  std::vector<Eigen::Triplet<double>> entries;
  entries.reserve(2 * H_inv_i.size());
  for (int c = 0; c < ng; ++c) {
    for (int k = H_inv_p[c]; k < H_inv_p[c + 1]; ++k) {
      const int r = H_inv_i[k];
      if (r > c) continue;
      entries.emplace_back(r, c, H_inv_x[k]);
      if (r < c) entries.emplace_back(c, r, H_inv_x[k]);
    }
  }
  Eigen::SparseMatrix<double> H_inv(ng, ng);
  H_inv.setFromTriplets(entries.begin(), entries.end());

  const Eigen::Map<const Eigen::VectorXd> t(trace3.data(),
                                            static_cast<Eigen::Index>(trace3.size()));
  ProfileDeriv out;
  out.dU = -(H_inv * B);
  out.d_det_upart = -(out.dU.transpose() * t.segment(nb, ng));
  out.d_det_tpart = -phi_part(t, nb, nt);
  out.d_det = out.d_det_upart + out.d_det_tpart;
  out.grad_theta = -phi_part(grad_outer, nb, nt);
  out.grad_u = -(out.dU.transpose() * grad_outer.segment(nb, ng));
  out.d_neg_log_lik = out.d_det - out.grad_theta - out.grad_u;
  out.d_log_lik = -out.d_neg_log_lik;
  return out;
}
