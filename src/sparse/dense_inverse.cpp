#include "sparse/dense_inverse.h"

namespace tessivorn {
namespace chol {

namespace {

// Blocks this small are finished by column loops: below a few dozen
// columns a product's setup costs more than its blocking saves.
constexpr Eigen::Index base_block = 48;

// inv(L) column by column from the right: column j of inv(L) below the
// diagonal is -inv(L22) l21, with inv(L22) already in place. Its entries are
// written from the bottom up, so each still reads the original entries of
// l21 above it.
void invert_unit_lower_base(DenseRef A) {
  const Eigen::Index w = A.rows();
  for (Eigen::Index j = w - 2; j >= 0; --j)
    for (Eigen::Index i = w - 1; i > j; --i) {
      double sum = A(i, j);
      for (Eigen::Index k = j + 1; k < i; ++k) sum += A(i, k) * A(k, j);
      A(i, j) = -sum;
    }
}

// Entry (i, j), i >= j, of W' diag(inv_d) W: the sum over rows k >= i of
// W(k, i) inv_d(k) W(k, j), W's diagonal being one.
void lower_scaled_gram_base(const ConstDenseRef& W, const Eigen::Ref<const Eigen::VectorXd>& inv_d,
                            DenseRef X) {
  const Eigen::Index w = W.rows();
  for (Eigen::Index j = 0; j < w; ++j)
    for (Eigen::Index i = j; i < w; ++i) {
      double sum = inv_d[i] * (i == j ? 1.0 : W(i, j));
      for (Eigen::Index k = i + 1; k < w; ++k) sum += W(k, i) * inv_d[k] * W(k, j);
      X(i, j) = sum;
    }
}

}  // namespace

void invert_unit_lower(DenseRef A) {
  const Eigen::Index w = A.rows();
  if (w <= base_block) {
    invert_unit_lower_base(A);
    return;
  }
  const Eigen::Index h = w / 2;
  invert_unit_lower(A.topLeftCorner(h, h));
  invert_unit_lower(A.bottomRightCorner(w - h, w - h));
  // inv(L)21 = -inv(L22) L21 inv(L11)
  Eigen::MatrixXd lower_left =
      A.bottomLeftCorner(w - h, h) * A.topLeftCorner(h, h).triangularView<Eigen::UnitLower>();
  lower_left = -lower_left;
  A.bottomLeftCorner(w - h, h).noalias() =
      A.bottomRightCorner(w - h, w - h).triangularView<Eigen::UnitLower>() * lower_left;
}

void lower_scaled_gram(const ConstDenseRef& W, const Eigen::Ref<const Eigen::VectorXd>& inv_d,
                       DenseRef X) {
  const Eigen::Index w = W.rows();
  if (w <= base_block) {
    lower_scaled_gram_base(W, inv_d, X);
    return;
  }
  const Eigen::Index h = w / 2;
  // W = [W11 0; W21 W22]: X11 = W11' D1 W11 + W21' D2 W21, X21 = W22' D2 W21.
  const Eigen::MatrixXd scaled = inv_d.tail(w - h).asDiagonal() * W.bottomLeftCorner(w - h, h);
  lower_scaled_gram(W.topLeftCorner(h, h), inv_d.head(h), X.topLeftCorner(h, h));
  X.topLeftCorner(h, h).triangularView<Eigen::Lower>() +=
      W.bottomLeftCorner(w - h, h).transpose() * scaled;
  X.bottomLeftCorner(w - h, h).noalias() =
      W.bottomRightCorner(w - h, w - h).triangularView<Eigen::UnitLower>().transpose() * scaled;
  lower_scaled_gram(W.bottomRightCorner(w - h, w - h), inv_d.tail(w - h),
                    X.bottomRightCorner(w - h, w - h));
}

}  // namespace chol
}  // namespace tessivorn
