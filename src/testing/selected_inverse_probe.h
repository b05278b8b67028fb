// Test entry: the selected inverse of a precision matrix by each method.
#ifndef TESSIVORN_TESTING_SELECTED_INVERSE_PROBE_H
#define TESSIVORN_TESTING_SELECTED_INVERSE_PROBE_H

#include <Rcpp.h>

// Factorises Q (upper triangle read) on the ordering perm and the factor
// pattern L1, then returns the inverse on L1's pattern (values in L1's entry
// order) by the column recurrence, by supernodes (at most max_width columns
// each, 0: no bound; or the partition whose first columns are first_col,
// when that is not empty) and by the automatic choice, with the supernodes'
// first columns and whether the supernodal path pays; "on_layout" is the
// automatic choice on the supernodes of the factor's block layout.
Rcpp::List selected_inverse_probe(Rcpp::S4 Q, Rcpp::IntegerVector perm, Rcpp::S4 L1,
                                  int max_width, Rcpp::IntegerVector first_col);

// The selected inverse of a unit factor with pattern L1 on the block layout
// of the pattern layout_L1 (for the refusal of a layout of another pattern).
void selected_inverse_layout_probe(Rcpp::S4 L1, Rcpp::S4 layout_L1);

#endif
