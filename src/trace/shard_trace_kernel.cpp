// The tape-backed shard's trace kernel. Every index read from the caller's
// arrays is checked before use: the arrays come from R through the drivers and
// CppAD's own argument checks are compiled out in release builds.
#include "trace/shard_trace_kernel.h"
#include "trace/trace_buffers.h"

#include <cmath>
#include <limits>

#include "parallel/eval_guard.h"

// Gives each status code of trace_hinv_t_status a fixed message; the unused codes 3 and 4, and any
// other value, fall to the default.
const char* trace_hinv_t_strerror(int code) {
  switch (code) {
    case TRACE_OK: return "success";
    case TRACE_NULL_INPUT: return "null input";
    case TRACE_EMPTY_PARAMETERS: return "empty parameter vector";
    case TRACE_COLUMNS_P_SHORT: return "LinvPtColumns p too short for shard_index";
    case TRACE_LINV_P_SHORT: return "LinvPt p too short";
    case TRACE_BAD_COLUMN_RANGE: return "invalid column range in LinvPtColumns";
    case TRACE_COLUMNS_I_SHORT: return "LinvPtColumns i index out of range";
    case TRACE_COLUMN_OUT_OF_RANGE: return "LinvPt column index out of range";
    case TRACE_LINV_P_SHORT_FOR_COLUMN: return "LinvPt p too short for column";
    case TRACE_BAD_ENTRY_RANGE: return "invalid LinvPt entry range";
    case TRACE_LINV_I_SHORT: return "LinvPt i index out of range";
    case TRACE_LINV_X_SHORT: return "LinvPt x index out of range";
    case TRACE_ROW_OUT_OF_RANGE: return "LinvPt row index out of range (gamma)";
    case TRACE_DIRECTION_OUT_OF_RANGE: return "direction index out of range";
    case TRACE_REVERSE_TOO_SHORT: return "Reverse(3) result too short";
    case TRACE_BUFFERS_NOT_ASSIGNED: return "trace buffers not assigned";
    case TRACE_ASSIGN_MEMORY_MISSING: return "assign_memory API missing";
    case TRACE_CPPAD_ERROR: return "CppAD derivative evaluation failed";
    case TRACE_HINV_INDEX_COUNT:
      return "H^-1 index list does not match the shard's inner Hessian entries";
    case TRACE_HINV_INDEX_OUT_OF_RANGE: return "H^-1 index out of range";
    default: return "unknown error";
  }
}

namespace {

// Random effects covered by an unmapped tape, whose domain is the whole
// parameter vector: a row at or beyond this count would put the direction on
// a hyper-parameter. Without usable block sizes only the domain bounds rows.
size_t unmapped_gamma_count(const AdTape& tape, size_t n_domain) {
  const size_t n_params = tape.param_count();
  const size_t n_blocks = tape.n_beta + tape.n_theta;
  // A tape with no parameter count, or with fewer parameters than its beta and theta blocks
  // together, gives no usable split, so the domain size becomes the bound instead.
  if (n_params == 0 || n_params < n_blocks) return n_domain;
  // Example: 12 parameters with 2 beta and 3 theta give 7 admissible random-effect rows.
  return n_params - n_blocks;
}

}  // namespace

// Each length and index is checked before it is read, and the first failure returns its status;
// every listed column of S costs one zero-to-third-order forward sweep and one reverse sweep at x.
int shard_trace_hinv_t(AdTape& tape, const double* x, const int* Lp, const int* Li,
                       const double* Lx, size_t ncol, size_t Lp_len, size_t Li_len,
                       size_t Lx_len, const int* col_p, const int* col_i, size_t col_p_len,
                       size_t col_i_len, double* acc) {
  if (x == nullptr || acc == nullptr || Lp == nullptr || Li == nullptr ||
      Lx == nullptr || col_p == nullptr || col_i == nullptr)
    return TRACE_NULL_INPUT;
  // col_p needs shard_index + 2 entries so that col_p[shard_index + 1] exists; the zero-length
  // test comes first, since col_p_len - 1 would otherwise wrap around as an unsigned value.
  if (col_p_len == 0 || tape.shard_index >= col_p_len - 1)
    return TRACE_COLUMNS_P_SHORT;
  // Lp needs ncol + 1 entries so that Lp[c + 1] can be read for every column c below ncol.
  if (Lp_len <= ncol) return TRACE_LINV_P_SHORT;
  const size_t n_domain = tape.fun.Domain();
  if (n_domain == 0) return TRACE_EMPTY_PARAMETERS;

  // Built before the later returns, so its destructor runs on every exit from here on.
  TraceBufferRelease release{tape};
  if (tape.x_local.size() != n_domain) return TRACE_EMPTY_PARAMETERS;
  const bool mapped = tape.mapped();
  const std::vector<size_t>& to_global = tape.local_to_global;
  // x is indexed by global parameter; a mapped tape gathers its local variables through
  // local_to_global, an unmapped one takes the first n_domain entries.
  for (size_t k = 0; k < n_domain; ++k)
    tape.x_local[k] = mapped ? x[to_global[k]] : x[k];

  const int start = col_p[tape.shard_index];
  const int end = col_p[tape.shard_index + 1];
  if (start < 0 || start > end) return TRACE_BAD_COLUMN_RANGE;
  if (col_i_len < static_cast<size_t>(end)) return TRACE_COLUMNS_I_SHORT;
  // An empty column list adds nothing to acc, though x_local has already been filled.
  if (start == end) return TRACE_OK;

  const std::vector<size_t>& gamma_to_local = tape.gamma_to_local;
  // Upper bound on the row indices of S that the loop below accepts.
  const size_t n_gamma_rows =
      mapped ? gamma_to_local.size() : unmapped_gamma_count(tape, n_domain);
  std::atomic<int>& cppad_flag = tessivorn_cppad_err_flag();

  for (int k = start; k < end; ++k) {
    const int c = col_i[k];
    if (c < 0 || static_cast<size_t>(c) >= ncol) return TRACE_COLUMN_OUT_OF_RANGE;
    if (static_cast<size_t>(c) + 1 >= Lp_len) return TRACE_LINV_P_SHORT_FOR_COLUMN;

    AdDblVec& dir = tape.trace_dir;
    // Cleared for each column, since only that column's nonzero rows are written.
    for (size_t l = 0; l < dir.size(); ++l) dir[l] = 0.0;

    const int e0 = Lp[c];
    const int e1 = Lp[c + 1];
    if (e0 < 0 || e0 > e1) return TRACE_BAD_ENTRY_RANGE;
    if (Li_len < static_cast<size_t>(e1)) return TRACE_LINV_I_SHORT;
    if (Lx_len < static_cast<size_t>(e1)) return TRACE_LINV_X_SHORT;

    for (int e = e0; e < e1; ++e) {
      const int r = Li[e];
      if (r < 0 || static_cast<size_t>(r) >= n_gamma_rows) return TRACE_ROW_OUT_OF_RANGE;
      if (mapped) {
        // Random effects this tape does not hold map past the direction.
        const size_t l = gamma_to_local[r];
        if (l < dir.size()) dir[l] = Lx[e];
      } else {
        // n_gamma_rows can fall back to the domain size, so both this bound and the direction
        // bound below are checked.
        if (static_cast<size_t>(r) >= n_domain) return TRACE_ROW_OUT_OF_RANGE;
        // On an unmapped tape the random effects follow the beta block, so row r becomes local
        // variable n_beta + r.
        const size_t l = tape.n_beta + static_cast<size_t>(r);
        if (l >= dir.size()) return TRACE_DIRECTION_OUT_OF_RANGE;
        dir[l] = Lx[e];
      }
    }
    // Checked before the sweeps, which read trace_zero and trace_weight.
    if (!trace_buffers_fit(tape, n_domain)) return TRACE_BUFFERS_NOT_ASSIGNED;

    // A change in the CppAD error flag fails the whole trace, while acc keeps what earlier columns
    // already added.
    const int flag_before = cppad_flag.load(std::memory_order_relaxed);
    tape.fun.Forward(0, tape.x_local, tessivorn_trace_stream());
    tape.fun.Forward(1, dir, tessivorn_trace_stream());
    tape.fun.Forward(2, tape.trace_zero, tessivorn_trace_stream());
    const AdDblVec dw = tape.fun.Reverse(3, tape.trace_weight);
    if (cppad_flag.load(std::memory_order_relaxed) != flag_before)
      return TRACE_CPPAD_ERROR;
    // Reverse(3) gives three values per domain variable, so a shorter result returns before any of
    // it is read.
    if (dw.size() < 3 * n_domain) return TRACE_REVERSE_TOO_SHORT;

    // dw[3 i]: derivative of the second-order coefficient 1/2 dir' f'' dir
    // with respect to local variable i. A non-finite value propagates.
    for (size_t i = 0; i < n_domain; ++i) acc[mapped ? to_global[i] : i] += dw[3 * i];
  }
  return TRACE_OK;
}
