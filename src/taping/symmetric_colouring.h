// Colouring for sparse Hessians that costs about the pattern size, loaded
// into CppAD's Hessian work cache. CppAD's own symmetric colouring compares
// every row with every earlier row, which makes a random-effect tape over
// 100,000 effects take minutes to calibrate.
#ifndef TESSIVORN_TAPING_SYMMETRIC_COLOURING_H
#define TESSIVORN_TAPING_SYMMETRIC_COLOURING_H

#include <tessivorn/common.h>

namespace tessivorn_detail {

// Fills `work` so that CppAD's sparse_hes evaluates the entries of `subset`
// with one first-order forward and one second-order reverse sweep per colour.
// `pattern` is the full (both-triangle) Hessian pattern of an n-variable
// function and must contain every subset entry. Each entry (r, c) is read
// from the sweep of column c's colour at row r, or mirrored, from whichever
// of the two rows has fewer pattern entries; columns get a colour that no
// other coloured column in the rows they are read from shares.
// Both triangles of an upper-triangle subset: the pattern the colouring
// needs when only the subset is at hand.
AdSparseRC symmetric_closure(const AdSparseRCV& subset);

void fill_symmetric_colouring(const AdSparseRC& pattern, const AdSparseRCV& subset,
                              size_t n, CppAD::sparse_hes_work& work);

}  // namespace tessivorn_detail

#endif
