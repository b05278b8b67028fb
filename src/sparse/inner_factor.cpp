/*
 * Holds the pattern by reference, so the pattern must outlive the object. The constructor builds
 * the supernodal layout once and picks the dense-block or column kernel. update and
 * selected_inverse then call the matching routine and reuse the layout and the work buffers on
 * every call.
 */
#include "sparse/inner_factor.h"

#include "sparse/chol_update.h"

#include <tessivorn/pack.h>

InnerFactor::InnerFactor(const CholPattern& chol, FactorKernel kernel) : chol_(chol) {
  // An empty pattern leaves the layout unbuilt and dense_blocks_ false, so update goes column by
  // column and selected_inverse takes the overload without a layout.
  if (chol.n == 0) return;
  layout_ = tessivorn::chol::supernodal_layout(chol.L1_p, chol.L1_i);
  dense_blocks_ = kernel == FactorKernel::supernodal ||
                  (kernel == FactorKernel::automatic && tessivorn::chol::supernodes_pay(layout_));
}

double InnerFactor::update(const Eigen::SparseMatrix<double>& H, std::vector<double>& L_x,
                           std::vector<double>& D) {
  if (!dense_blocks_) return chol_update(H, chol_.perm, chol_.L1_p, chol_.L1_i, L_x, D);
  return tessivorn::chol::chol_update_supernodal(H, chol_.perm, chol_.L1_p, chol_.L1_i, layout_,
                                                 L_x, D, work_);
}

void InnerFactor::selected_inverse(const std::vector<double>& L_x, const std::vector<double>& D,
                                   std::vector<double>& Z_x,
                                   tessivorn::chol::SelectedInverseMethod method) const {
  if (chol_.n == 0) {
    tessivorn::chol::selected_inverse(chol_.L1_p, chol_.L1_i, L_x, D, Z_x, method);
    return;
  }
  tessivorn::chol::selected_inverse(layout_, chol_.L1_p, chol_.L1_i, L_x, D, Z_x, method);
}
