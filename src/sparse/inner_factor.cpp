#include "sparse/inner_factor.h"

#include "sparse/chol_update.h"

#include <tessivorn/pack.h>

InnerFactor::InnerFactor(const CholPattern& chol, FactorKernel kernel) : chol_(chol) {
  if (kernel == FactorKernel::columns || chol.n == 0) return;
  std::unique_ptr<tessivorn::chol::SupernodalLayout> layout(
      new tessivorn::chol::SupernodalLayout(
          tessivorn::chol::supernodal_layout(chol.L1_p, chol.L1_i)));
  if (kernel == FactorKernel::supernodal || tessivorn::chol::supernodes_pay(*layout))
    layout_ = std::move(layout);
}

double InnerFactor::update(const Eigen::SparseMatrix<double>& H, std::vector<double>& L_x,
                           std::vector<double>& D) {
  if (!layout_) return chol_update(H, chol_.perm, chol_.L1_p, chol_.L1_i, L_x, D);
  return tessivorn::chol::chol_update_supernodal(H, chol_.perm, chol_.L1_p, chol_.L1_i,
                                                 *layout_, L_x, D, work_);
}
