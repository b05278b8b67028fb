// The numeric factor of the inner Hessian on its pack's Cholesky pattern,
// by dense supernodal blocks where the pattern's supernodes are wide enough
// to pay (crossed effects, meshes), column by column otherwise. One object
// serves every factorisation of one inner optimisation: the block layout and
// the buffers are made once.
#ifndef TESSIVORN_SPARSE_INNER_FACTOR_H
#define TESSIVORN_SPARSE_INNER_FACTOR_H

#include "sparse/chol_supernodal.h"

#include <RcppEigen.h>
#include <memory>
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

  bool supernodal() const { return layout_ != nullptr; }

 private:
  const CholPattern& chol_;
  std::unique_ptr<tessivorn::chol::SupernodalLayout> layout_;
  tessivorn::chol::SupernodalWork work_;
};

#endif
