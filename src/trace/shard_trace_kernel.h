// Third-derivative trace of one tape-backed shard. With H^{-1} = S S^T, every
// column s of S listed for the shard adds 1/2 s^T (dH/dx_j) s to out[j] for
// each parameter j the tape holds, from one third-order Taylor sweep along s.
// The kernel itself is EvalShard::trace_hinv_t (shards/eval_shard.h); the
// same trace from selected values of H^{-1} is EvalShard::trace_hinv_from_h.
#ifndef TESSIVORN_TRACE_SHARD_TRACE_KERNEL_H
#define TESSIVORN_TRACE_SHARD_TRACE_KERNEL_H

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

// Text of a trace status code ("unknown error" for codes without one).
const char* trace_hinv_t_strerror(int code);

#endif
