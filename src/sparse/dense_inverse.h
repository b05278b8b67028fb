// Dense kernels of the supernodal selected inverse: the inverse of a unit
// lower triangular block and the lower triangle of W' inv(D) W, both split
// in halves recursively so that nearly all of the work is triangular and
// matrix products on large blocks, and nothing is computed twice: w^3 / 3
// operations each, where a triangular solve against the identity and a full
// product cost w^3 and 2 w^3.
#ifndef TESSIVORN_SPARSE_DENSE_INVERSE_H
#define TESSIVORN_SPARSE_DENSE_INVERSE_H

#include <RcppEigen.h>

namespace tessivorn {
namespace chol {

typedef Eigen::Ref<Eigen::MatrixXd, 0, Eigen::OuterStride<>> DenseRef;
typedef Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> ConstDenseRef;

// A: square; its strict lower triangle holds a unit lower triangular L
// (diagonal and upper triangle are not read). On exit the strict lower
// triangle holds that of inv(L) (also unit lower); the rest is unchanged.
void invert_unit_lower(DenseRef A);

// W: square, its strict lower triangle that of a unit lower triangular
// matrix (the rest not read); inv_d: its size. X: same size; on exit its
// lower triangle (diagonal included) holds that of W' diag(inv_d) W; its
// strict upper triangle is left as it was.
void lower_scaled_gram(const ConstDenseRef& W, const Eigen::Ref<const Eigen::VectorXd>& inv_d,
                       DenseRef X);

}  // namespace chol
}  // namespace tessivorn

#endif
