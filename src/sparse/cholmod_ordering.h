// CHOLMOD's fill-reducing ordering without a numeric factorisation.
#ifndef TESSIVORN_SPARSE_CHOLMOD_ORDERING_H
#define TESSIVORN_SPARSE_CHOLMOD_ORDERING_H

#include <Rinternals.h>

SEXP tessivorn_cholmod_ordering(SEXP upper);

#endif
