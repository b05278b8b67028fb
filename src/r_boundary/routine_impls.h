// The implementation functions behind the .Call routines, one per routine.
// Each subsystem declares its own in its routines.h.
#ifndef TESSIVORN_R_BOUNDARY_ROUTINE_IMPLS_H
#define TESSIVORN_R_BOUNDARY_ROUTINE_IMPLS_H

#include <tessivorn/pack.h>

#include "evaluation/routines.h"
#include "laplace/routines.h"
#include "parallel/routines.h"
#include "shards/routines.h"
#include "sparse/routines.h"
#include "taping/routines.h"
#include "trace/routines.h"

#endif
