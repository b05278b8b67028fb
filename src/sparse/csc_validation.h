// Structural checks of compressed-column matrices that arrive from R. Matrix
// objects can be altered slot by slot in R without revalidation, so every
// pointer array that later drives a loop is checked once before use.
#ifndef TESSIVORN_SPARSE_CSC_VALIDATION_H
#define TESSIVORN_SPARSE_CSC_VALIDATION_H

#include <tessivorn/views.h>

// Checks Dim (two non-negative entries), p (ncol + 1 entries, starting at 0,
// non-decreasing, ending at length(i)), length(x) = length(i) when values are
// present (x_len < 0: no values), and, when check_rows is set, every row index
// in [0, nrow). `what` names the object in the messages.
void check_csc_structure(const char* what, const int* dim, R_xlen_t dim_len,
                         const int* p, R_xlen_t p_len, const int* i, R_xlen_t i_len,
                         R_xlen_t x_len, bool check_rows);

void check_csc_structure(const char* what, const DgCView& m, bool check_rows);
void check_csc_structure(const char* what, const CscPattern& m, bool check_rows);

#endif
