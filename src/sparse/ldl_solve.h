// Solves with the inner Hessian through its numeric factor on the fixed
// pattern: P H P' = L D L', A[a][b] = H[perm[a]][perm[b]].
#ifndef TESSIVORN_SPARSE_LDL_SOLVE_H
#define TESSIVORN_SPARSE_LDL_SOLVE_H

#include <RcppEigen.h>
#include <vector>

// Overwrites every column b of B with inv(H) b: two sparse triangular solves
// per column, in time proportional to the entries of L.
void ldl_solve_columns(const std::vector<int>& L_p, const std::vector<int>& L_i,
                       const std::vector<double>& L_x, const std::vector<double>& D,
                       const std::vector<int>& perm, Eigen::MatrixXd& B);

#endif
