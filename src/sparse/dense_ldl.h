// LDL' without pivoting of a dense trapezoidal panel: the diagonal block of
// a supernode with the rows below it. Used by the supernodal factorisation,
// where the pattern (and so the pivot order) is fixed beforehand.
#ifndef TESSIVORN_SPARSE_DENSE_LDL_H
#define TESSIVORN_SPARSE_DENSE_LDL_H

#include <vector>

namespace tessivorn {
namespace chol {

// P: m x w column-major (leading dimension m, m >= w). On entry the lower
// triangle of the top w x w block and the m - w rows below hold the matrix;
// the strict upper triangle is ignored. On exit column j holds 1 on the
// diagonal and L's entries below it, and D[j] the pivot. A zero pivot gives
// infinite or NaN entries, as in the scalar factorisation; nothing stops.
// `scratch` is grown as needed and kept for the next call.
void dense_ldl_panel(double* P, int m, int w, double* D, std::vector<double>& scratch);

}  // namespace chol
}  // namespace tessivorn

#endif
