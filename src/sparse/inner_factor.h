// The numeric factor of the inner Hessian on its pack's Cholesky pattern,
// by dense supernodal blocks where the pattern's supernodes are wide enough
// to pay (crossed effects, meshes), column by column otherwise. One object
// serves every factorisation of one inner optimisation and the selected
// inverse after it: the supernodes, the block layout and the buffers are
// found and made once.
#ifndef TESSIVORN_SPARSE_INNER_FACTOR_H
#define TESSIVORN_SPARSE_INNER_FACTOR_H

#include "sparse/chol_supernodal.h"
#include "sparse/takahashi_supernodal.h"

#include <RcppEigen.h>
#include <vector>

struct CholPattern;

// Chosen from the pattern's supernodes, or forced (for comparisons).
enum class FactorKernel { automatic = 0, supernodal = 1, columns = 2 };

class InnerFactor {
 public:
  InnerFactor(const CholPattern& chol, FactorKernel kernel);

  // P H P' = L D L' into L_x and D; log det H, or NA_REAL on a pivot that is
  // not positive and finite (as chol_update).
  double update(const Eigen::SparseMatrix<double>& H, std::vector<double>& L_x,
                std::vector<double>& D);

  // H^-1 on the factor's pattern from a factor on it (L_x, D), as
  // tessivorn::chol::selected_inverse, on the supernodes found here.
  void selected_inverse(const std::vector<double>& L_x, const std::vector<double>& D,
                        std::vector<double>& Z_x,
                        tessivorn::chol::SelectedInverseMethod method) const;

  bool supernodal() const { return dense_blocks_; }

 private:
  const CholPattern& chol_;
  // Built whenever the pattern is not empty: the selected inverse reads its
  // supernodes even where the factor goes column by column.
  tessivorn::chol::SupernodalLayout layout_;
  bool dense_blocks_ = false;
  tessivorn::chol::SupernodalWork work_;
};

#endif
