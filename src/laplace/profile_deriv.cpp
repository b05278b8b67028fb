/*
 * Derivatives of the Laplace approximation with respect to the outer parameters phi = (beta,
 * theta) are built from a sensitivity matrix dU = -inv(H) B, where B is the gamma-row, phi-column
 * block of the outer Hessian taken by mixed_block. profile_deriv gets dU by rebuilding the inverse
 * inner Hessian as a full symmetric sparse matrix from its stored upper triangle, while
 * profile_deriv_factor solves against the LDL' factor instead. Both check sizes first, then pass
 * dU to assemble, which forms the two products dU' t_gamma and dU' g_gamma and hands them to
 * profile_deriv_products. That function adds the trace and outer-gradient terms and fills every
 * field except dU, which assemble stores afterwards.
 */
#include "laplace/profile_deriv.h"

#include "sparse/factor_pattern.h"
#include "sparse/ldl_solve.h"

// Drops the middle gamma block and keeps the ends; for example, with nb = 2, nt = 1 and a length-6
// v (three gammas), the result is (v0, v1, v5).
Eigen::VectorXd phi_part(const Eigen::VectorXd& v, Eigen::Index n_beta,
                         Eigen::Index n_theta) {
  Eigen::VectorXd out(n_beta + n_theta);
  out << v.head(n_beta), v.tail(n_theta);
  return out;
}

namespace {

// Size checks shared by both forms; the messages name the inputs.
void check_outer_inputs(const Eigen::SparseMatrix<double>& H_outer,
                        const Eigen::VectorXd& grad_outer, const std::vector<double>& trace3,
                        size_t n_params) {
  if (static_cast<size_t>(grad_outer.size()) != n_params)
    Rcpp::stop("outer derivatives: the gradient has %d entries for %d parameters",
               static_cast<int>(grad_outer.size()), static_cast<int>(n_params));
  if (trace3.size() != n_params)
    Rcpp::stop("outer derivatives: the trace term has %d entries for %d parameters",
               static_cast<int>(trace3.size()), static_cast<int>(n_params));
  // The Hessian must be square over all parameters, because mixed_block reads its rows and columns
  // by global position.
  if (static_cast<size_t>(H_outer.rows()) != n_params ||
      static_cast<size_t>(H_outer.cols()) != n_params)
    Rcpp::stop("outer derivatives: the Hessian is %d x %d for %d parameters",
               static_cast<int>(H_outer.rows()), static_cast<int>(H_outer.cols()),
               static_cast<int>(n_params));
}

// Mixed block of the outer Hessian: gamma rows, phi columns.
Eigen::MatrixXd mixed_block(const Eigen::SparseMatrix<double>& H_outer, Eigen::Index nb,
                            Eigen::Index ng, Eigen::Index nt) {
  // B starts at zero, so entries that the sparse Hessian does not store count as zero.
  Eigen::MatrixXd B = Eigen::MatrixXd::Zero(ng, nb + nt);
  // The outer index runs over columns, since Eigen's default sparse storage is column-major.
  for (Eigen::Index c = 0; c < H_outer.outerSize(); ++c) {
    const bool beta_col = c < nb;
    const bool theta_col = c >= nb + ng;
    if (!beta_col && !theta_col) continue;
    // Theta columns sit after the gamma block, so they shift left by ng; with nb = 2 and ng = 3,
    // column 5 becomes phi column 2.
    const Eigen::Index phi = beta_col ? c : c - ng;
    for (Eigen::SparseMatrix<double>::InnerIterator it(H_outer, c); it; ++it) {
      const Eigen::Index r = it.row();
      // Only gamma rows are kept, and they are shifted to start at 0. Because H_outer holds both
      // triangles, reading phi columns is enough to fill the whole block.
      if (r >= nb && r < nb + ng) B(r - nb, phi) = it.value();
    }
  }
  return B;
}

// Wraps the vector's storage without copying, so the map is usable only while v is alive and
// unchanged.
Eigen::Map<const Eigen::VectorXd> as_vector(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Everything that follows from dU, the trace and the outer gradient.
ProfileDeriv assemble(Eigen::MatrixXd dU, const Eigen::VectorXd& grad_outer,
                      const std::vector<double>& trace3, Eigen::Index nb, Eigen::Index ng,
                      Eigen::Index nt) {
  const Eigen::Map<const Eigen::VectorXd> t = as_vector(trace3);
  // With dU = -inv(H) B, the negation gives -dU' t_gamma = B' inv(H) t_gamma, which is the form
  // profile_deriv_products expects for upart; grad_u is built in the same way from the gamma part
  // of the gradient.
  ProfileDeriv out = profile_deriv_products(-(dU.transpose() * t.segment(nb, ng)),
                                            -(dU.transpose() * grad_outer.segment(nb, ng)),
                                            grad_outer, trace3, static_cast<size_t>(nb),
                                            static_cast<size_t>(nt));
  // dU is moved in only after both products have been computed from it.
  out.dU = std::move(dU);
  return out;
}

}  // namespace

ProfileDeriv profile_deriv_products(const Eigen::VectorXd& upart, const Eigen::VectorXd& grad_u,
                                    const Eigen::VectorXd& grad_outer,
                                    const std::vector<double>& trace3, size_t n_beta,
                                    size_t n_theta) {
  const Eigen::Index nb = static_cast<Eigen::Index>(n_beta);
  const Eigen::Index nt = static_cast<Eigen::Index>(n_theta);
  ProfileDeriv out;
  out.d_det_upart = upart;
  out.d_det_tpart = -phi_part(as_vector(trace3), nb, nt);
  out.d_det = out.d_det_upart + out.d_det_tpart;
  out.grad_theta = -phi_part(grad_outer, nb, nt);
  out.grad_u = grad_u;
  // Since grad_theta holds -phi(g), this equals d_det + phi(g) - grad_u. For example, d_det = 0.5,
  // phi(g) = 1.0 and grad_u = 0.2 give 1.3.
  out.d_neg_log_lik = out.d_det - out.grad_theta - out.grad_u;
  out.d_log_lik = -out.d_neg_log_lik;
  return out;
}

ProfileDeriv profile_deriv(const Eigen::SparseMatrix<double>& H_outer,
                           const Eigen::VectorXd& grad_outer,
                           const std::vector<int>& H_inv_p, const std::vector<int>& H_inv_i,
                           const std::vector<double>& H_inv_x,
                           const std::vector<double>& trace3, size_t n_beta,
                           size_t n_gamma, size_t n_theta) {
  const size_t n_params = n_beta + n_gamma + n_theta;
  // CSC column pointers need one more entry than there are columns.
  if (H_inv_p.size() != n_gamma + 1)
    Rcpp::stop("outer derivatives: the selected inverse has %d column pointers for %d random effects",
               static_cast<int>(H_inv_p.size()), static_cast<int>(n_gamma));
  if (H_inv_i.size() != H_inv_x.size())
    Rcpp::stop("outer derivatives: the selected inverse has %d row indices but %d values",
               static_cast<int>(H_inv_i.size()), static_cast<int>(H_inv_x.size()));
  check_outer_inputs(H_outer, grad_outer, trace3, n_params);
  const int ng = static_cast<int>(n_gamma);
  // The loop below indexes H_inv_i and H_inv_x through H_inv_p, so the arrays are first passed to
  // check_csc_arrays as an ng by ng pattern.
  tessivorn::chol::check_csc_arrays("profile_deriv: H_inv", H_inv_p, H_inv_i,
                                    static_cast<long long>(H_inv_x.size()), ng, ng);
  const Eigen::Index nb = static_cast<Eigen::Index>(n_beta);
  const Eigen::Index nt = static_cast<Eigen::Index>(n_theta);
  const Eigen::MatrixXd B = mixed_block(H_outer, nb, ng, nt);

  std::vector<Eigen::Triplet<double>> entries;
  // Each stored off-diagonal entry yields two triplets, so twice the stored count is the most that
  // can be needed.
  entries.reserve(2 * H_inv_i.size());
  for (int c = 0; c < ng; ++c) {
    for (int k = H_inv_p[c]; k < H_inv_p[c + 1]; ++k) {
      const int r = H_inv_i[k];
      // Entries below the diagonal are skipped, so only the upper triangle feeds the matrix.
      // Without this, input holding both triangles would be mirrored twice, and setFromTriplets
      // would sum the copies.
      if (r > c) continue;
      entries.emplace_back(r, c, H_inv_x[k]);
      // A stored (0,1) = 0.3 yields both (0,1) and (1,0). A diagonal entry is added once.
      if (r < c) entries.emplace_back(c, r, H_inv_x[k]);
    }
  }
  Eigen::SparseMatrix<double> H_inv(ng, ng);
  H_inv.setFromTriplets(entries.begin(), entries.end());
  // H_inv * B is ng by (nb + nt), which matches the dU layout.
  return assemble(-(H_inv * B), grad_outer, trace3, nb, ng, nt);
}

ProfileDeriv profile_deriv_factor(const Eigen::SparseMatrix<double>& H_outer,
                                  const Eigen::VectorXd& grad_outer,
                                  const std::vector<int>& L_p, const std::vector<int>& L_i,
                                  const std::vector<double>& L_x,
                                  const std::vector<double>& D, const std::vector<int>& perm,
                                  const std::vector<double>& trace3, size_t n_beta,
                                  size_t n_gamma, size_t n_theta) {
  check_outer_inputs(H_outer, grad_outer, trace3, n_beta + n_gamma + n_theta);
  // The factor path uses D as one pivot per random effect, so its length fixes the size of the
  // inner system.
  if (D.size() != n_gamma)
    Rcpp::stop("outer derivatives: the factor's diagonal has %d entries for %d random effects",
               static_cast<int>(D.size()), static_cast<int>(n_gamma));
  const Eigen::Index nb = static_cast<Eigen::Index>(n_beta);
  const Eigen::Index ng = static_cast<Eigen::Index>(n_gamma);
  const Eigen::Index nt = static_cast<Eigen::Index>(n_theta);
  // X starts as B; after the solve, X is treated as inv(H) B, and negating it gives dU.
  Eigen::MatrixXd X = mixed_block(H_outer, nb, ng, nt);
  ldl_solve_columns(L_p, L_i, L_x, D, perm, X);
  return assemble(-X, grad_outer, trace3, nb, ng, nt);
}
