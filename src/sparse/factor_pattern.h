// Structural helpers shared by the factorisation updates and the sparse
// inverse: well-formedness of compressed columns, permutations, row lists of
// a pattern and the properties a Cholesky factor pattern must have.
#ifndef TESSIVORN_SPARSE_FACTOR_PATTERN_H
#define TESSIVORN_SPARSE_FACTOR_PATTERN_H

#include <cstddef>
#include <vector>

namespace tessivorn {
namespace chol {

// p has ncol + 1 non-decreasing offsets from 0 to length(i), every row index
// lies in [0, nrow) and, when x_len >= 0, there are x_len == length(i) values.
// Stops with a message prefixed by `what`.
void check_csc_arrays(const char* what, const std::vector<int>& p,
                      const std::vector<int>& i, long long x_len, int nrow, int ncol);

// The arrays of a numeric factorisation on a fixed pattern: H's upper
// triangle (H_p, H_i, h_len values), the ordering perm and the factor
// pattern (L_p, L_i) are well formed and agree in dimension. Returns n;
// stops with messages prefixed by `who`.
int check_factor_inputs(const char* who, const std::vector<int>& H_p,
                        const std::vector<int>& H_i, size_t h_len,
                        const std::vector<int>& perm, const std::vector<int>& L_p,
                        const std::vector<int>& L_i);

// perm holds each of 0 .. n-1 exactly once.
bool is_permutation(const std::vector<int>& perm, int n);
std::vector<int> inverse_permutation(const std::vector<int>& perm);

// Every column's rows are strictly increasing and none lies above the
// diagonal; with require_diagonal, each column also starts at its diagonal.
void check_lower_pattern(const char* what, const std::vector<int>& p,
                         const std::vector<int>& i, bool require_diagonal);

// Every column starts at its diagonal, at a position within L_i (and there
// is at least one column): the start of a lower pattern read by supernodes.
bool starts_at_diagonals(const std::vector<int>& L_p, const std::vector<int>& L_i);

// First column j of a lower pattern (checked as above) whose off-diagonal rows
// beyond its first are not all rows of the column of that first row, i.e.
// where elimination would create fill outside the pattern; -1 when closed.
int first_unclosed_column(const std::vector<int>& p, const std::vector<int>& i);

// Transposed access to a pattern: for row r, the entries start[r] ..
// start[r+1]-1 of col/pos give its columns in increasing order and the
// positions of the entries. Only the first entry of a row in a column is
// listed; with strictly_lower, only entries below the diagonal.
struct RowLists {
  std::vector<int> start, col, pos;
};
RowLists row_lists(const std::vector<int>& p, const std::vector<int>& i, int n,
                   bool strictly_lower);

}  // namespace chol
}  // namespace tessivorn

#endif
