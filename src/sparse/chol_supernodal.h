// Supernodal LDL' on a fixed pattern: the same factor as chol_update_csc
// (P H P' = L D L', values in the compressed columns L_p, L_i, L_x and the
// pivots D), computed on dense blocks, one per fundamental supernode. Each
// supernode gathers its columns of the permuted H into a dense block on its
// row structure, subtracts every earlier supernode's update with one dense
// product scattered by relative row positions, factorises its diagonal block
// without pivoting and solves for the rows below, and writes its columns
// back. Where the factor fills in (crossed effects, meshes in space and
// time), nearly all the work becomes dense matrix products.
#ifndef TESSIVORN_SPARSE_CHOL_SUPERNODAL_H
#define TESSIVORN_SPARSE_CHOL_SUPERNODAL_H

#include "sparse/supernodes.h"

#include <RcppEigen.h>

#include <cstddef>
#include <vector>

namespace tessivorn {
namespace chol {

// The dense-block layout of a factor pattern: its supernodes, their row
// structures and where each one's block lies in the work space. Depends on
// the pattern only, so it is built once for all factorisations on it.
struct SupernodalLayout {
  int n = 0;
  SupernodePartition supernodes;
  // Rows of supernode s (its own columns first, then the rows below, all
  // increasing): rows[row_start[s]] .. rows[row_start[s + 1] - 1].
  std::vector<int> row_start, rows;
  // Its dense block (height x width, column-major) starts at block_start[s].
  std::vector<std::size_t> block_start;

  int width(int s) const { return supernodes.first_col[s + 1] - supernodes.first_col[s]; }
  int height(int s) const { return row_start[s + 1] - row_start[s]; }
};

// The layout of the pattern (L_p, L_i): n x n, lower, every column starting
// at its diagonal with strictly increasing rows (stops otherwise).
SupernodalLayout supernodal_layout(const std::vector<int>& L_p, const std::vector<int>& L_i);

// Whether the layout's supernodes fit the column lengths of L_p (n + 1
// pointers): O(n), for routines handed a layout built earlier from the same
// pattern, whose row structures were checked then.
bool layout_fits(const SupernodalLayout& layout, const std::vector<int>& L_p);

// Whether dense blocks pay on this pattern: enough of the factorisation's
// work lies in supernodes wide enough for dense products.
bool supernodes_pay(const SupernodalLayout& layout);

// Buffers of the numeric phase, grown on first use and kept, so that
// repeated factorisations on one pattern do not allocate.
struct SupernodalWork {
  std::vector<double> blocks;
  std::vector<int> H_p, H_i;
  std::vector<double> H_x;
  std::vector<int> full_p, full_i, full_next;
  std::vector<double> full_x;
  std::vector<int> perm_inv, position, owner, head, link, first_pending, relative;
  std::vector<double> scaled, product, panel;
};

// As chol_update_csc (H's upper triangle in compressed columns, the
// ordering, the factor pattern; same checks and messages with this
// function's name, the same NA result on a pivot that is not positive and
// finite), with the layout built from the same pattern. The dense products
// run on the calling thread (Eigen's own thread setting is restored
// afterwards).
double chol_update_supernodal(const std::vector<int>& H_p, const std::vector<int>& H_i,
                              const std::vector<double>& H_x, const std::vector<int>& perm,
                              const std::vector<int>& L_p, const std::vector<int>& L_i,
                              const SupernodalLayout& layout, std::vector<double>& L_x,
                              std::vector<double>& D, SupernodalWork& work);

// As chol_update (H an Eigen matrix; only its upper triangle is read).
double chol_update_supernodal(const Eigen::SparseMatrix<double>& H,
                              const std::vector<int>& perm, const std::vector<int>& L_p,
                              const std::vector<int>& L_i, const SupernodalLayout& layout,
                              std::vector<double>& L_x, std::vector<double>& D,
                              SupernodalWork& work);

}  // namespace chol
}  // namespace tessivorn

#endif
