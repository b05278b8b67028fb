// Third-derivative trace of one tape-backed shard. With H^{-1} = S S^T, every
// column s of S listed for the shard adds 1/2 s^T (dH/dx_j) s to out[j] for
// each parameter j the tape holds, from one third-order Taylor sweep along s.
// The tape-backed shard (shards/eval_shard.h) answers its trace calls with
// these kernels.
#ifndef TESSIVORN_TRACE_SHARD_TRACE_KERNEL_H
#define TESSIVORN_TRACE_SHARD_TRACE_KERNEL_H

#include <tessivorn/tape_record.h>

#include <vector>

#include "taping/zero_order.h"
#include "trace/trace_colouring.h"

// Status codes of the trace kernel; 3 and 4 are not used.
enum trace_hinv_t_status {
  TRACE_OK = 0,
  TRACE_NULL_INPUT = 1,
  TRACE_EMPTY_PARAMETERS = 2,
  TRACE_COLUMNS_P_SHORT = 5,
  TRACE_LINV_P_SHORT = 6,
  TRACE_BAD_COLUMN_RANGE = 7,
  TRACE_COLUMNS_I_SHORT = 8,
  TRACE_COLUMN_OUT_OF_RANGE = 9,
  TRACE_LINV_P_SHORT_FOR_COLUMN = 10,
  TRACE_BAD_ENTRY_RANGE = 11,
  TRACE_LINV_I_SHORT = 12,
  TRACE_LINV_X_SHORT = 13,
  TRACE_ROW_OUT_OF_RANGE = 14,
  TRACE_DIRECTION_OUT_OF_RANGE = 15,
  TRACE_REVERSE_TOO_SHORT = 16,
  TRACE_BUFFERS_NOT_ASSIGNED = 17,
  TRACE_ASSIGN_MEMORY_MISSING = 18,
  TRACE_CPPAD_ERROR = 19,
  // Traces from values of H^{-1}.
  TRACE_HINV_INDEX_COUNT = 20,
  TRACE_HINV_INDEX_OUT_OF_RANGE = 21
};

// The trace along the columns of S that col_p/col_i list for the tape's shard
// (S in compressed columns Lp/Li/Lx), added into acc; a status code.
int shard_trace_hinv_t(AdTape& tape, const double* x, const int* Lp, const int* Li,
                       const double* Lx, size_t ncol, size_t Lp_len, size_t Li_len,
                       size_t Lx_len, const int* col_p, const int* col_i, size_t col_p_len,
                       size_t col_i_len, double* acc);

// The same trace from H^{-1} on the tape's inner Hessian pattern: index[k] is
// the position in h of the value for inner Hessian entry k. `colouring` is
// built on first use and kept; it depends only on the tape's pattern.
// prior_random_effects, when not null, says the tape is a zero-mean Gaussian
// log density in the variables it marks (random_effect_locals); the tape is
// then left at a point other than x.
int shard_trace_hinv_from_h(AdTape& tape, TraceColouring& colouring, const double* x,
                            const double* h, const int* index, size_t n_h, size_t n_index,
                            const ZeroOrder& zero_order,
                            const std::vector<char>* prior_random_effects, double* acc);

// The same trace through an observation group's linear predictors
// (shards/predictor_form.h), for a form that fits the tape: one pass over
// the group's observations.
struct PredictorForm;
int shard_trace_from_predictor(AdTape& tape, PredictorForm& form, const double* x,
                               const double* h, const int* index, size_t n_h, size_t n_index,
                               double* acc);

// The same trace from a structured-precision term's closed form
// (terms/random_structured_form.h): one pass over the parts' entries.
class StructuredForm;
int shard_trace_structured(AdTape& tape, StructuredForm& form, const double* x,
                           const double* h, const int* index, size_t n_h, size_t n_index,
                           double* acc);

// Text of a trace status code ("unknown error" for codes without one).
const char* trace_hinv_t_strerror(int code);

#endif
