// Numeric phase of the inner Hessian's factorisation on a symbolic pattern
// fixed at R level: P H P' = L D L' (L unit lower triangular), the inverse
// factor M = inv(L), a square root S of inv(H) (inv(H) = S S') with rows in
// the unpermuted order, and the upper triangle of inv(H). All matrices are
// 0-based compressed columns (p, i, x); the value vectors are resized here.
#ifndef TESSIVORN_SPARSE_CHOL_UPDATE_H
#define TESSIVORN_SPARSE_CHOL_UPDATE_H

#include <RcppEigen.h>
#include <cstddef>
#include <vector>

struct ad_pack;
struct CholPattern;

// Factorises the symmetric H (only its upper triangle is read; explicit zeros
// are dropped) on the pattern (L_p, L_i). Returns log det H, or NA_REAL when
// a pivot is not positive and finite; L_x and D hold the factor either way.
double chol_update(const Eigen::SparseMatrix<double>& H, const std::vector<int>& perm,
                   const std::vector<int>& L_p, const std::vector<int>& L_i,
                   std::vector<double>& L_x, std::vector<double>& D);

namespace tessivorn {
namespace chol {

// As chol_update, with H given as its upper triangle in compressed columns.
template <class T>
double chol_update_csc(const std::vector<int>& H_p, const std::vector<int>& H_i,
                       const std::vector<T>& H_x, const std::vector<int>& perm,
                       const std::vector<int>& L_p, const std::vector<int>& L_i,
                       std::vector<T>& L_x, std::vector<T>& D);

}  // namespace chol
}  // namespace tessivorn

// M = inv(L) on the pattern (Linv_p, Linv_i); rows ascending within a column.
void linv_update(const std::vector<int>& L_p, const std::vector<int>& L_i,
                 const std::vector<double>& L_x, const std::vector<int>& Linv_p,
                 const std::vector<int>& Linv_i, std::vector<double>& Linv_x);

// S[r][i] = D[i]^(-1/2) * M[i][perm_inv[r]] on the pattern of S.
void half_h_inv_update(const std::vector<int>& Linv_p, const std::vector<int>& Linv_i,
                       const std::vector<double>& Linv_x, const std::vector<double>& D,
                       const std::vector<int>& perm_inv,
                       const std::vector<int>& half_H_inv_p,
                       const std::vector<int>& half_H_inv_i,
                       std::vector<double>& half_H_inv_x);

// Entries (r <= k) of inv(H) = S S' on the pattern (H_inv_p, H_inv_i).
void h_inv_update(const std::vector<int>& half_H_inv_p,
                  const std::vector<int>& half_H_inv_i,
                  const std::vector<double>& half_H_inv_x,
                  const std::vector<int>& H_inv_p, const std::vector<int>& H_inv_i,
                  std::vector<double>& H_inv_x);

// Value of the first entry (row, col), 0.0 when the column has none.
double csc_entry(size_t row, size_t col, const std::vector<int>& p,
                 const std::vector<int>& i, const std::vector<double>& x);

// The numeric factor as R objects: list(L1, D, perm, perm_inv[, Linv]).
Rcpp::List chol_inner_numeric(const ad_pack& pack, const std::vector<double>& L_x,
                              const std::vector<double>& D,
                              const std::vector<double>& Linv_x, bool include_linv);

// The pattern carries the inverse factor, square-root and H^-1 patterns
// (built only on request: with coupled random effects they are dense).
bool has_wide_patterns(const CholPattern& chol);

// H^-1 on the factor's pattern (values Z_x in the entry order of L1, as the
// Takahashi recurrence returns them) as a symmetric "dsCMatrix" in the
// original ordering.
Rcpp::S4 selected_inverse_upper(const CholPattern& chol, const std::vector<double>& Z_x);

// Structural contract of a pack's Cholesky pattern beyond well-formed arrays:
// perm and perm_inv inverse permutations, L1 lower triangular with a diagonal
// entry in every column, closed under elimination, rows of L1 and Linv
// strictly ascending. Stops with a message naming the chol_inner_list part.
void validate_chol_pattern(const CholPattern& pattern);

#endif
