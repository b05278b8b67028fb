// Entries of the inverse of a symmetric positive definite matrix on the
// pattern of its LDL' factor (the sparse inverse subset), by the Takahashi
// recurrence Z = inv(D) inv(L) + (I - L') Z worked backwards column by column.
#ifndef TESSIVORN_SPARSE_TAKAHASHI_DAVIS_H
#define TESSIVORN_SPARSE_TAKAHASHI_DAVIS_H

#include <vector>

namespace tessivorn {
namespace chol {

// L: unit lower factor (every column holds its diagonal) whose pattern is
// closed under elimination; D: the pivots. Z_x[k] receives entry
// (L_i[k], column of k) of inv(L D L'). Malformed input throws
// std::invalid_argument.
template <class T>
void takahashi_davis(const std::vector<int>& L_p, const std::vector<int>& L_i,
                     const std::vector<T>& L_x, const std::vector<T>& D,
                     std::vector<T>& Z_x);

}  // namespace chol
}  // namespace tessivorn

#endif
