// CHOLMOD's fill-reducing ordering of a symmetric pattern, from its analysis
// alone. The factor's pattern follows from the ordering (symbolic_factor.cpp),
// so no numeric factorisation is needed: for space-time fields that
// factorisation of a stand-in matrix cost more than the whole pack build.
//
// This translation unit sees Matrix's CHOLMOD declarations only; CHOLMOD's
// error handler longjmps to R, so nothing here owns a C++ destructor while
// CHOLMOD runs.
#include <Matrix.h>
#include <Matrix_stubs.c>

#include "sparse/cholmod_ordering.h"

// `upper` is a "dsCMatrix" (upper triangle stored). Returns the 0-based
// permutation CHOLMOD chooses for a simplicial factor, as Matrix's
// Cholesky(perm = TRUE, super = FALSE) does, or R_NilValue on failure.
SEXP tessivorn_cholmod_ordering(SEXP upper) {
  cholmod_common common;
  M_R_cholmod_start(&common);
  common.supernodal = CHOLMOD_SIMPLICIAL;
  cholmod_sparse view;
  CHM_SP A = M_as_cholmod_sparse(&view, upper, FALSE, FALSE);
  CHM_FR L = M_cholmod_analyze(A, &common);
  SEXP perm = R_NilValue;
  if (L != NULL && L->Perm != NULL) {
    const int n = static_cast<int>(L->n);
    perm = PROTECT(Rf_allocVector(INTSXP, n));
    const int* src = static_cast<const int*>(L->Perm);
    for (int k = 0; k < n; ++k) INTEGER(perm)[k] = src[k];
    UNPROTECT(1);
  }
  M_cholmod_free_factor(&L, &common);
  M_cholmod_finish(&common);
  return perm;
}
